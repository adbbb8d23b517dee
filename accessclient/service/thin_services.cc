/*
 * Reaches the Access service over HTTP and gRPC for certificates, locks, secrets, single sign-on,
 * health checks and topology, and generates RSA key pairs locally. An HTTP method asks the
 * supplier for credentials when it needs them, builds the URL and headers, and turns the answer
 * into a Result, so failures come back as values. The gRPC users obtain their connection on use,
 * not at construction. A lock object carries its back-off from one call to the next, and a
 * successful acquire yields the function that later gives the lock back.
 */
#include "accessclient/service/thin_services.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "accessclient/parsing/topology.h"
#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/utils/jobutil/jobutil.h"
#include "commons/pkg/utils/netutil/http_client.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::service {
namespace {

namespace lockpb = ::com::zorvex::access::v1::lock;
namespace secretpb = ::com::zorvex::access::v1::secret;

constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::chrono::milliseconds kLockSleepStep{30};

// The exponential back-off of one lock object; never reset.
class LockBackoff {
 public:
  // The first wait is centred on initial_interval as given; max_interval comes into play when the
  // interval grows.
  explicit LockBackoff(LockBackoffSettings s) : s_(s), current_(s.initial_interval) {}

  // Draws a wait around the current interval, then grows the interval for the next call. With 100
  // ms, randomization 0.5 and multiplier 1.5, the first wait lies between 50 and 150 ms and the
  // second between 75 and 225 ms. The cap applies to the interval and not to the wait: at a cap of
  // 1000 ms a wait can still reach 1500 ms.
  std::chrono::nanoseconds Next() {
    const double delta = s_.randomization * static_cast<double>(current_.count());
    // The lower bound must not exceed the upper one, so randomization may not be negative.
    std::uniform_real_distribution<double> pick(static_cast<double>(current_.count()) - delta,
                                                static_cast<double>(current_.count()) + delta);
    const auto wait =
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(pick(random_))));
    // The product is compared with the cap as a double and converted only when it is below it, so
    // growth cannot overflow the 64-bit count.
    const double grown = static_cast<double>(current_.count()) * s_.multiplier;
    current_ = grown >= static_cast<double>(s_.max_interval.count())
                   ? s_.max_interval
                   : std::chrono::nanoseconds(static_cast<std::int64_t>(grown));
    return wait;
  }

 private:
  const LockBackoffSettings s_;
  std::chrono::nanoseconds current_;
  // Seeded separately for each lock object, so that clients waiting for the same lock do not retry
  // in step.
  std::mt19937_64 random_{std::random_device{}()};
};

// Acquire and TryAcquire share one RPC helper and differ in what they do with a failed attempt:
// the first waits and tries again, the second returns the error.
class DistributedLockImpl final : public DistributedLock {
 public:
  using LockClientProducer =
      std::function<Result<std::shared_ptr<contracts::LockResourceClient>>()>;

  DistributedLockImpl(std::string lock_name, std::string owner, log::LoggerPtr logger,
                      LockClientProducer producer, models::RequestHeaderSupplierPtr supplier,
                      LockBackoffSettings backoff, std::chrono::nanoseconds stale)
      : lock_name_(std::move(lock_name)),
        owner_(std::move(owner)),
        logger_(std::move(logger)),
        client_producer_(std::move(producer)),
        request_header_supplier_(std::move(supplier)),
        retry_backoff_(backoff),
        lock_stale_duration_(stale) {}

  // Tries until the lock is granted or the context ends; the number of attempts has no limit, so a
  // caller that must not wait forever needs a context that ends. Failing to get a client is
  // returned at once and not retried.
  Result<LockReleaseFunc> Acquire(const Context& ctx) override {
    // Obtained once and used for all attempts of this call, then shared with the release function.
    auto client = client_producer_();
    if (!client) {
      logger_->Errorfc(ctx, "Failed generating gRPC client, error: %v", client.error());
      return std::unexpected(client.error());
    }
    for (;;) {
      auto attempt = ExecuteAcquireRpc(ctx, **client);
      // Does not give the lock back: it builds the function with which the caller will do so.
      if (attempt.outcome == Outcome::kGranted) return Release(*client);
      // The error can be dereferenced here and below because every outcome except kGranted carries
      // one.
      if (attempt.outcome == Outcome::kFinal) return std::unexpected(*attempt.error);
      const auto wait = retry_backoff_.Next();
      logger_->Debugfc(ctx, "failed to acquire lock with error %v, retrying in %s", *attempt.error,
                       wait);
      // Ends the call with the sleep's error when the wait is broken off, instead of starting
      // another attempt.
      if (auto slept = jobutil::SleepWithContext(ctx, wait, kLockSleepStep); !slept) {
        return std::unexpected(slept.error());
      }
    }
  }

  // Makes a single attempt and leaves the back-off untouched. A retryable failure is returned like
  // a final one, so the caller cannot tell from the result type whether trying again might help.
  Result<LockReleaseFunc> TryAcquire(const Context& ctx) override {
    auto client = client_producer_();
    if (!client) {
      return std::unexpected(Errorf("failed generating gRPC client, error: %v", client.error()));
    }
    auto attempt = ExecuteAcquireRpc(ctx, **client);
    if (attempt.outcome == Outcome::kGranted) return Release(*client);
    return std::unexpected(*attempt.error);
  }

 private:
  // kRetryable stands for a failed RPC of whatever cause, kFinal for a context that had ended
  // before the RPC was sent.
  enum class Outcome { kGranted, kRetryable, kFinal };
  struct Attempt {
    Outcome outcome;
    std::optional<Error> error;
  };

  Attempt ExecuteAcquireRpc(const Context& ctx, contracts::LockResourceClient& client) {
    // Keeps an ended context from being treated as a failed RPC, which Acquire would retry. If the
    // context ends during the RPC, the attempt counts as retryable and this check stops the next
    // one.
    if (auto err = ctx.Err()) return {Outcome::kFinal, *err};
    lockpb::AcquireRequest request;
    request.set_lock_name(lock_name_);
    request.set_owner(owner_);
    // The cast drops fractions: 1.5 ms is sent as 1, and a duration under a millisecond as 0.
    request.set_lock_stale_duration_millis(
        std::chrono::duration_cast<std::chrono::milliseconds>(lock_stale_duration_).count());
    auto granted = client.Acquire(ctx, request, {});
    if (!granted) return {Outcome::kRetryable, granted.error()};
    return {Outcome::kGranted, std::nullopt};
  }

  // The returned function holds its own copies of the name and owner and a share of the client, so
  // it works after the lock object is gone. It takes its own context, since the one used to
  // acquire may have ended by then. It must send the same owner as the acquire request did.
  LockReleaseFunc Release(std::shared_ptr<contracts::LockResourceClient> client) {
    return [client = std::move(client), lock_name = lock_name_,
            owner = owner_](const Context& ctx) -> Status {
      lockpb::ReleaseRequest request;
      request.set_lock_name(lock_name);
      request.set_owner(owner);
      // Success of the RPC is what counts; the content of the answer is not looked at.
      auto released = client->Release(ctx, request, {});
      if (!released) return std::unexpected(released.error());
      return OkStatus();
    };
  }

  const std::string lock_name_;
  const std::string owner_;
  const log::LoggerPtr logger_;
  const LockClientProducer client_producer_;
  const models::RequestHeaderSupplierPtr request_header_supplier_;
  LockBackoff retry_backoff_;
  const std::chrono::nanoseconds lock_stale_duration_;
};

// The body of a JSON answer that must be an object.
Result<nlohmann::json> ObjectAnswer(const utils::xhttp::CallResult& result) {
  // Checked before parsing, so that a failed request is reported as such and not as a model that
  // does not match.
  auto body = utils::xhttp::ReadSuccessBody(result);
  if (!body) return std::unexpected(body.error());
  // Without exceptions, broken JSON yields a discarded value. That is not an object either, so
  // malformed text and a valid array end in the same error.
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(Error("received model doesn't match expected"));
  return doc;
}

// Requires a T that can be default-constructed and has a FromJson returning a Status. A partly
// filled value is dropped when FromJson fails.
template <typename T>
Result<T> DecodeObjectAnswer(const utils::xhttp::CallResult& result) {
  auto doc = ObjectAnswer(result);
  if (!doc) return std::unexpected(doc.error());
  T out;
  if (auto st = out.FromJson(*doc); !st) return std::unexpected(st.error());
  return out;
}

// Gives a plain JSON array of strings the FromJson member that the response helper can decode
// into.
struct TextList {
  std::vector<std::string> items;
  Status FromJson(const nlohmann::json& j) {
    // A null answer counts as an empty list, not as an error.
    if (j.is_null()) return OkStatus();
    if (!j.is_array()) {
      return std::unexpected(Errorf(models::kJsonDecodeError,
                                    "json: cannot unmarshal %s into value of type []string",
                                    j.type_name()));
    }
    // One element of another type fails the whole list: ["a", 1] is an error, even though "a" has
    // been stored by then.
    for (const auto& e : j) {
      if (!e.is_string()) {
        return std::unexpected(Errorf(models::kJsonDecodeError,
                                      "json: cannot unmarshal %s into value of type string",
                                      e.type_name()));
      }
      items.push_back(e.get<std::string>());
    }
    return OkStatus();
  }
};

// The parts that must all match for two URLs to share an origin; path, query and user info are
// left out.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Splits the URL with libcurl's parser and returns nothing when it cannot be parsed or lacks one
// of the three parts. The flags are 0, so a URL without a scheme is refused and no scheme is
// guessed for it.
std::optional<Origin> OriginOf(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    // Start as null so that the three curl_free calls below are valid even when the chain of reads
    // stops early; freeing null does nothing.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o{scheme, host, port};
      // Host names do not depend on case. The unsigned char parameter matters, because tolower is
      // undefined for negative char values.
      std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out = std::move(o);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Headers with the service's token when it has one.
common::HeaderMap WithAuth(const utils::credentials::CredentialsPtr& creds) {
  common::HeaderMap headers;
  creds->SetAuthHeader(headers);
  return headers;
}

}  // namespace

bool SameOrigin(std::string_view a, std::string_view b) {
  auto x = OriginOf(a);
  auto y = OriginOf(b);
  return x && y && *x == *y;
}

Result<models::SignCertificateResponse> CertificateService::CreateSignedCertificate(
    const Context& ctx, const models::SignCertificateRequest& request) {
  auto creds = access_credentials_();
  // Signing needs the admin token, so a client without one fails here, before anything is sent.
  if (creds->GetAdminToken().empty()) {
    return std::unexpected(Error("access client missing admin token"));
  }
  std::string body;
  // dump() throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    body = request.ToJson().dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        Errorf("failed to marshal sign certificate request %w", Error(e.what())));
  }
  auto result = http_client_->Post(ctx, creds->GetFullUrl(common::kEndPointRegistryCertificateSign),
                                   std::string(kJsonContentType), std::move(body), WithAuth(creds));
  models::SignCertificateResponse response;
  if (auto st = utils::xhttp::HandleErrorAndParseAndCloseResponse(result, &response); !st) {
    return std::unexpected(Errorf("sign certificate request failed %w", st.error()));
  }
  return response;
}

// Returns the body as plain text. Sends the service's token, which FindTokenCA does not.
Result<std::string> CertificateService::FindRootCA(const Context& ctx) {
  auto creds = access_credentials_();
  std::string text;
  return utils::xhttp::HandleErrorAndParseAndCloseResponse(
      http_client_->Get(ctx, creds->GetFullUrl(common::kEndPointCertCa), WithAuth(creds)), &text);
}

// Passes empty headers, so the certificate is requested without the token; the credentials serve
// only to build the URL.
Result<std::string> CertificateService::FindTokenCA(const Context& ctx) {
  auto creds = access_credentials_();
  std::string text;
  return utils::xhttp::HandleErrorAndParseAndCloseResponse(
      http_client_->Get(ctx, creds->GetFullUrl(common::kEndPointCertRoot), {}), &text);
}

Result<std::vector<std::string>> CertificateService::FindTokenIssuerTrustedCerts(
    const Context& ctx, const std::vector<CertificateOption>& options) {
  CertificateOptions chosen;
  for (const auto& option : options) {
    // Options apply in order, so a later one overrides an earlier one. Empty ones are skipped
    // because calling an empty std::function would throw.
    if (option) option(chosen);
  }
  std::string url = access_credentials_()->GetFullUrl(common::kEndPointTokenTrustedCerts);
  if (chosen.formatted) url += "?formatted=true";
  TextList list;
  if (auto st =
          utils::xhttp::HandleErrorAndParseAndCloseResponse(http_client_->Get(ctx, url, {}), &list);
      !st) {
    return std::unexpected(st.error());
  }
  return list.items;
}

// Produces a 2048-bit RSA pair in DER form: the public key as SubjectPublicKeyInfo, the private
// key as PKCS #1. Nothing is sent and the context is not used.
Result<TlsKeyPair> CertificateService::GenerateTlsKeyPair(const Context&) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) {
    return std::unexpected(Errorf("generating rsa key failed %w", Error("RSA key generation")));
  }
  TlsKeyPair pair;
  // A null pointer makes the i2d functions allocate the buffer themselves, which this code then
  // has to free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) {
    EVP_PKEY_free(key);
    return std::unexpected(Errorf("marshal rsa public key failed %w", Error("DER encoding")));
  }
  pair.public_key_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  // Must be null again before the second encoding: given a non-null pointer, i2d writes to that
  // address, which has just been freed.
  der = nullptr;
  // An RSA key's own form is PKCS #1.
  n = i2d_PrivateKey(key, &der);
  // Freed before the length is checked, so that both outcomes release it; the encoded bytes are a
  // separate buffer.
  EVP_PKEY_free(key);
  if (n <= 0) {
    return std::unexpected(Errorf("generating rsa key failed %w", Error("DER encoding")));
  }
  pair.private_key_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  // Wipes the private key bytes before freeing them; the copy in the pair remains for the caller
  // to protect.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return pair;
}

DistributedLockPtr NewDistributedLock(std::string lock_name, std::string owner,
                                      std::chrono::nanoseconds lock_stale_duration,
                                      grpc_client::AccessGrpcClientProducerPtr producer,
                                      models::RequestHeaderSupplierPtr request_header_supplier,
                                      log::LoggerPtr logger, LockBackoffSettings backoff) {
  // The lock logs without checking for null, so a missing logger is replaced by one here.
  if (!logger) logger = log::NilLogger();
  // Runs on each Acquire or TryAcquire, so creating the lock opens no connection and a connection
  // failure surfaces there.
  auto client_producer =
      [producer = std::move(producer)]() -> Result<std::shared_ptr<contracts::LockResourceClient>> {
    auto client = producer->GetOrCreateGrpcClient();
    if (!client) return std::unexpected(client.error());
    return std::shared_ptr<contracts::LockResourceClient>(
        contracts::NewLockResourceClient((*client)->GetConnection()));
  };
  return std::make_shared<DistributedLockImpl>(
      std::move(lock_name), std::move(owner), std::move(logger), std::move(client_producer),
      std::move(request_header_supplier), backoff, lock_stale_duration);
}

Result<std::string> SecretService::GetSecretValue(const Context& ctx,
                                                  const std::string& secret_uri) {
  // Sends every failure through one place, which writes it to the debug log before moving it into
  // the result.
  auto fail = [&](Error err) -> Result<std::string> {
    logger_->Debugfc(ctx, "%v", err);
    return std::unexpected(std::move(err));
  };
  auto client = grpc_client_producer_->GetOrCreateGrpcClient();
  if (!client) {
    return fail(Errorf("failed to get secret value, failed to create gRPC client, err [%v]",
                       client.error()));
  }
  auto vault = vault_resource_client_producer_((*client)->GetConnection());
  secretpb::GetSecretValueRequest request;
  request.set_secreturi(secret_uri);
  ScopedContext call(ctx);
  auto answer = vault->GetSecretValue(call.ctx(), request, {});
  if (!answer) {
    return fail(Errorf(
        "failed to get secret value, failed to execute gRPC call GetSecretValue. The error is: %v",
        answer.error()));
  }
  // Tells an absent secret from one whose value is empty: reading a result that is not set would
  // give protobuf's default, an empty string.
  if (!answer->has_result()) return fail(Error("failed to get secret value, value does not exist"));
  return answer->result().value();
}

// The service URL is Base64-encoded and then percent-encoded, because Base64 can contain "+", "/"
// and "=", and a "+" in a query may be read as a space.
Result<models::AccessSsoInfoResponse> AccessSsoService::AccessSsoInfo(
    const Context& ctx, const std::string& provider_name, const std::string& service_url) {
  auto creds = access_credentials_();
  common::HeaderMap headers = WithAuth(creds);
  headers["Content-Type"] = std::string(kJsonContentType);
  const std::string url =
      creds->GetFullUrl(common::kEndPointOpenIdInfo) + provider_name + "?service_url=" +
      strutil::PercentEncode(crypto::Base64StdEncode(service_url), strutil::kPercentQuery);
  return DecodeObjectAnswer<models::AccessSsoInfoResponse>(http_client_->Get(ctx, url, headers));
}

Result<models::AccessSsoExchangeResponse> AccessSsoService::ExchangeToken(
    const Context& ctx, const std::string& code, const std::string& redirect_url,
    const std::string& token_url) {
  auto creds = access_credentials_();
  // The token URL comes from an answer; the service's token must not follow
  // it to a host of somebody else.
  common::HeaderMap headers;
  // The client has two base addresses, and a token URL at either one gets the token. For another
  // origin the exchange still goes out, but without the Authorization header.
  if (SameOrigin(token_url, creds->GetAccessUrl()) ||
      SameOrigin(token_url, creds->GetBinMgrUrl())) {
    creds->SetAuthHeader(headers);
  }
  // A form body written by hand, so each variable value is percent-encoded; an "&" inside the code
  // would otherwise start a new field.
  std::string body =
      "code=" + strutil::PercentEncode(code, strutil::kPercentQuery) +
      "&grant_type=authorization_code&redirect_url=" +
      strutil::PercentEncode(crypto::Base64StdEncode(redirect_url), strutil::kPercentQuery);
  return DecodeObjectAnswer<models::AccessSsoExchangeResponse>(http_client_->Post(
      ctx, token_url, std::string(kFormContentType), std::move(body), std::move(headers)));
}

// Authorizes with the user's access token from the argument and does not call the credentials
// supplier at all.
Result<models::UserResponse> AccessSsoService::GetUserInfo(const Context& ctx,
                                                           const std::string& access_token,
                                                           const std::string& user_info_url) {
  common::HeaderMap headers{{"Authorization", "Bearer " + access_token}};
  return DecodeObjectAnswer<models::UserResponse>(http_client_->Get(ctx, user_info_url, headers));
}

Status AccessSystemService::Ping(const Context& ctx) {
  return Check(ctx, common::kEndPointSystemPing);
}
Status AccessSystemService::Readiness(const Context& ctx) {
  return Check(ctx, common::kEndPointSystemReadiness);
}
Status AccessSystemService::Liveness(const Context& ctx) {
  return Check(ctx, common::kEndPointSystemLiveness);
}

// Behind Ping, Readiness and Liveness, which differ in the endpoint alone. Just status 200 passes,
// so a 204 is an error as well; the body is not read.
Status AccessSystemService::Check(const Context& ctx, common::EndPointsType endpoint) {
  auto creds = credentials_();
  auto result = http_client_->Get(ctx, creds->GetFullUrl(endpoint), WithAuth(creds));
  // Has to come first: the response is dereferenced below, which relies on there being no
  // transport error.
  if (result.error) return std::unexpected(*result.error);
  if (result.response->status_code != 200) {
    return std::unexpected(
        Error("bad response status: " + netutil::StatusLine(result.response->status_code)));
  }
  return OkStatus();
}

Result<models::Topology> TopologyService::GetTopology(const Context& ctx) {
  return Fetch(ctx, false);
}

Result<models::Topology> TopologyService::GetTopologyEnriched(const Context& ctx) {
  return Fetch(ctx, true);
}

// Both public methods end here; enriched merely adds "?enriched=true" to the URL. A status other
// than 200 is refused before parsing, so an error page is not taken for a topology.
Result<models::Topology> TopologyService::Fetch(const Context& ctx, bool enriched) {
  auto creds = credentials_();
  std::string url = creds->GetAccessUrl() + "/api/v1/topology";
  if (enriched) url += "?enriched=true";
  auto result = http_client_->Get(ctx, url, WithAuth(creds));
  if (result.error) return std::unexpected(*result.error);
  if (result.response->status_code != 200) {
    return std::unexpected(
        Errorf("bad response status: %s", netutil::StatusLine(result.response->status_code)));
  }
  // The parser's result is passed on as it is, including its error for a body it cannot read.
  return parsing::UnmarshalTopologyJSON(result.response->body);
}

}  // namespace vantora::accessclient::service
