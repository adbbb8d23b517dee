// The join executors: owners of an Access client's credentials, which join
// the platform, re-join after authentication failures (at most once per 5 s)
// and register the service with the local router.
#ifndef VANTORA_ACCESSCLIENT_UTILS_JOIN_JOIN_H_
#define VANTORA_ACCESSCLIENT_UTILS_JOIN_JOIN_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "accessclient/common/endpoints.h"
#include "accessclient/models/access_errors.h"
#include "accessclient/models/header_supplier.h"
#include "accessclient/utils/credentials/credentials.h"
#include "accessclient/utils/router/router.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/single_flight.h"
#include "commons/pkg/core/snapshot.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::utils::join {

// The least time between the ends of two re-join attempts.
inline constexpr std::chrono::seconds kRejoinInterval{5};

using ResetRootCertificateFunc = std::function<void()>;

class JoinExecutor {
 public:
  virtual ~JoinExecutor() = default;
  virtual void DisableAccessAndRouterConnection() = 0;
  // The current credentials, under the read lock.
  virtual credentials::CredentialsPtr GetCredentials() = 0;
  // The executor's reader-writer lock, which also guards the client's cached
  // root key. It is only ever held for moments, never across a network call:
  // joins run outside it and publish their result whole. While it is held
  // for writing, GetCredentials must not be called: use GetUnsafeEndpoint.
  virtual SharedMutex& GetCredentialsMutex() = 0;
  virtual std::string GetUnsafeEndpoint(common::EndPointsType endpoint) = 0;
  virtual Status JoinAndUpdateCredentials(const Context& ctx) = 0;
  virtual Status RegisterInRouter(const Context& ctx) = 0;
  virtual Status RejoinAndUpdateCredentials(const Context& ctx) = 0;
  virtual void SetResetCertFunc(ResetRootCertificateFunc fn) = 0;
  virtual void UpdateCredentials(credentials::CredentialsPtr creds) = 0;
};

using JoinExecutorPtr = std::shared_ptr<JoinExecutor>;
using ServiceInfoPtr = std::shared_ptr<const router::registrypb::RegisterServiceRequest>;

// The join error's cause for an Access error answer.
Error ParseAccessJoinErrorResponse(const models::AccessErrors& errors);

// A service joined under its own service id and node id.
class ServiceJoinExecutor final : public JoinExecutor {
 public:
  ServiceJoinExecutor(credentials::CredentialsPtr creds, std::string join_key,
                      ServiceInfoPtr service_info, router::RouterServicePtr router_service,
                      log::LoggerPtr logger, models::RequestHeaderSupplierPtr supplier,
                      bool disable_rejoin);

  void DisableAccessAndRouterConnection() override { disable_connections_ = true; }
  credentials::CredentialsPtr GetCredentials() override;
  SharedMutex& GetCredentialsMutex() override { return mu_; }
  std::string GetUnsafeEndpoint(common::EndPointsType endpoint) override;
  Status JoinAndUpdateCredentials(const Context& ctx) override;
  Status RegisterInRouter(const Context& ctx) override;
  Status RejoinAndUpdateCredentials(const Context& ctx) override;
  void SetResetCertFunc(ResetRootCertificateFunc fn) override;
  void UpdateCredentials(credentials::CredentialsPtr creds) override;

  // The clock of the 5 s rule (tests move it by hand).
  void SetClock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }
  // Callers waiting for the join under way.
  int JoinWaiters() const { return flight_.Waiting(); }

 private:
  // The round trip; takes no lock.
  Status Join(const Context& ctx);
  bool RecentAttempt();

  // Swapped whole; read without the lock by GetUnsafeEndpoint.
  Snapshot<credentials::AuthProviderCredentials> credentials_;
  // Concurrent joins and re-joins share one round trip.
  SingleFlight<Status> flight_;
  std::string join_key_;
  ServiceInfoPtr service_info_;
  router::RouterServicePtr router_service_;
  log::LoggerPtr logger_;
  SharedMutex mu_;
  std::shared_ptr<ResetRootCertificateFunc> reset_root_certificate_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point last_rejoin_ GUARDED_BY(mu_){};
  bool disable_rejoin_;
  std::atomic<bool> disable_connections_{false};
  models::RequestHeaderSupplierPtr request_header_supplier_;
  std::shared_ptr<const Clock> clock_ = RealClock();
};

// A tenant of a multi-tenant service: its "join" fetches an admin token.
class AccessCredentialsFetcher final : public JoinExecutor {
 public:
  AccessCredentialsFetcher(credentials::CredentialsPtr creds, std::string join_key,
                           std::string service_id, models::RequestHeaderSupplierPtr supplier,
                           log::LoggerPtr logger);

  void DisableAccessAndRouterConnection() override {}
  credentials::CredentialsPtr GetCredentials() override;
  SharedMutex& GetCredentialsMutex() override { return mu_; }
  std::string GetUnsafeEndpoint(common::EndPointsType endpoint) override;
  Status JoinAndUpdateCredentials(const Context& ctx) override;
  Status RegisterInRouter(const Context&) override { return OkStatus(); }
  Status RejoinAndUpdateCredentials(const Context& ctx) override;
  void SetResetCertFunc(ResetRootCertificateFunc fn) override;
  void UpdateCredentials(credentials::CredentialsPtr creds) override;

  void SetClock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

 private:
  Result<std::string> GenerateAccessToken(const Context& ctx);
  bool RecentAttempt();

  Snapshot<credentials::AuthProviderCredentials> credentials_;
  SingleFlight<Status> flight_;
  std::string join_key_;
  log::LoggerPtr logger_;
  SharedMutex mu_;
  std::shared_ptr<ResetRootCertificateFunc> reset_root_certificate_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point last_reinit_ GUARDED_BY(mu_){};
  models::RequestHeaderSupplierPtr request_header_supplier_;
  std::string service_id_;
  std::shared_ptr<const Clock> clock_ = RealClock();
};

// Re-join enabled; an absent header supplier becomes the default one. The
// logger, service info and router service may be absent.
std::shared_ptr<ServiceJoinExecutor> InitExecutorWithLogger(
    credentials::CredentialsPtr creds, std::string join_key, ServiceInfoPtr service_info,
    router::RouterServicePtr router_service, log::LoggerPtr logger,
    models::RequestHeaderSupplierPtr supplier);

// Re-join disabled, nothing else set: for clients that never join.
std::shared_ptr<ServiceJoinExecutor> DefaultJoinWithCredentials(credentials::CredentialsPtr creds,
                                                                log::LoggerPtr logger);

// A re-join whose failure is logged at error level ("Failed performing
// rejoin: %+v"): what the transports' re-join tasks run.
void RejoinAndLog(const Context& ctx, JoinExecutor& executor, const log::LoggerPtr& logger);

std::shared_ptr<AccessCredentialsFetcher> InitFetcher(std::string url, std::string access_url,
                                                      std::string join_key, std::string service_id,
                                                      models::RequestHeaderSupplierPtr supplier,
                                                      log::LoggerPtr logger);

}  // namespace vantora::accessclient::utils::join

#endif  // VANTORA_ACCESSCLIENT_UTILS_JOIN_JOIN_H_
