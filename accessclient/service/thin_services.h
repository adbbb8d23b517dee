// Small services that each wrap a few single calls of the Access service:
// certificates, a distributed lock, secret values, single sign-on, system
// health and the topology.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_THIN_SERVICES_H_
#define VANTORA_ACCESSCLIENT_SERVICE_THIN_SERVICES_H_

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/grpc_client/producer.h"
#include "accessclient/models/header_supplier.h"
#include "accessclient/models/resources.h"
#include "accessclient/models/topology.h"
#include "accessclient/models/users.h"
#include "accessclient/utils/credentials/credentials.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "contracts/lock_client.h"
#include "contracts/secret_client.h"

namespace vantora::accessclient::service {

using CredentialsSupplier = std::function<utils::credentials::CredentialsPtr()>;

struct CertificateOptions {
  bool formatted = false;
};
using CertificateOption = std::function<void(CertificateOptions&)>;

struct TlsKeyPair {
  std::string public_key_der;   // SubjectPublicKeyInfo
  std::string private_key_der;  // PKCS #1
};

class CertificateService {
 public:
  CertificateService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client)
      : access_credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}

  Result<models::SignCertificateResponse> CreateSignedCertificate(
      const Context& ctx, const models::SignCertificateRequest& request);
  Result<std::string> FindRootCA(const Context& ctx);
  // The base64 text of the DER certificate whose key signs the Access
  // service's tokens.
  Result<std::string> FindTokenCA(const Context& ctx);
  Result<std::vector<std::string>> FindTokenIssuerTrustedCerts(
      const Context& ctx, const std::vector<CertificateOption>& options = {});
  // A 2048-bit RSA key made here; nothing is sent.
  Result<TlsKeyPair> GenerateTlsKeyPair(const Context& ctx);

 private:
  CredentialsSupplier access_credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

using LockReleaseFunc = std::function<Status(const Context& ctx)>;

// The waits between refused acquisitions: each a random value within
// `randomization` either side of the current interval, which grows by
// `multiplier` up to `max_interval`.
struct LockBackoffSettings {
  std::chrono::nanoseconds initial_interval{std::chrono::milliseconds(500)};
  double multiplier = 1.5;
  double randomization = 0.5;
  std::chrono::nanoseconds max_interval{std::chrono::seconds(10)};
};

// One lock object serves one task at a time.
class DistributedLock {
 public:
  virtual ~DistributedLock() = default;
  // Retries every refusal until the lock is granted or the context ends.
  virtual Result<LockReleaseFunc> Acquire(const Context& ctx) = 0;
  // One attempt.
  virtual Result<LockReleaseFunc> TryAcquire(const Context& ctx) = 0;
};

using DistributedLockPtr = std::shared_ptr<DistributedLock>;

DistributedLockPtr NewDistributedLock(std::string lock_name, std::string owner,
                                      std::chrono::nanoseconds lock_stale_duration,
                                      grpc_client::AccessGrpcClientProducerPtr producer,
                                      models::RequestHeaderSupplierPtr request_header_supplier,
                                      log::LoggerPtr logger,
                                      LockBackoffSettings backoff = LockBackoffSettings());

using VaultResourceClientProducer =
    std::function<std::unique_ptr<contracts::VaultResourceClient>(contracts::ConnectionPtr)>;

class SecretService {
 public:
  SecretService(grpc_client::AccessGrpcClientProducerPtr producer,
                VaultResourceClientProducer vault_client_producer, log::LoggerPtr logger)
      : grpc_client_producer_(std::move(producer)),
        vault_resource_client_producer_(std::move(vault_client_producer)),
        logger_(std::move(logger)) {}

  Result<std::string> GetSecretValue(const Context& ctx, const std::string& secret_uri);

 private:
  grpc_client::AccessGrpcClientProducerPtr grpc_client_producer_;
  VaultResourceClientProducer vault_resource_client_producer_;
  log::LoggerPtr logger_;
};

class AccessSsoService {
 public:
  AccessSsoService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client)
      : access_credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}

  Result<models::AccessSsoInfoResponse> AccessSsoInfo(const Context& ctx,
                                                      const std::string& provider_name,
                                                      const std::string& service_url);
  // The service's token goes along only when the token URL is the Access
  // service's or the repository manager's own origin.
  Result<models::AccessSsoExchangeResponse> ExchangeToken(const Context& ctx,
                                                          const std::string& code,
                                                          const std::string& redirect_url,
                                                          const std::string& token_url);
  // Asked with the given user's token, not the service's.
  Result<models::UserResponse> GetUserInfo(const Context& ctx, const std::string& access_token,
                                           const std::string& user_info_url);

 private:
  CredentialsSupplier access_credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

class AccessSystemService {
 public:
  AccessSystemService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client)
      : credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}

  Status Ping(const Context& ctx);
  Status Readiness(const Context& ctx);
  Status Liveness(const Context& ctx);

 private:
  Status Check(const Context& ctx, common::EndPointsType endpoint);

  CredentialsSupplier credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

class TopologyService {
 public:
  TopologyService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client)
      : credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}

  Result<models::Topology> GetTopology(const Context& ctx);
  Result<models::Topology> GetTopologyEnriched(const Context& ctx);

 private:
  Result<models::Topology> Fetch(const Context& ctx, bool enriched);

  CredentialsSupplier credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

// True when both URLs have the same scheme, host and port (the scheme's
// default port when none is written).
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_THIN_SERVICES_H_
