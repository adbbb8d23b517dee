/*
 * Obtains the service admin token and keeps it current in shared credentials, in two ways:
 * ServiceJoinExecutor joins through the registration service, and AccessCredentialsFetcher has a
 * token generated from the join key. In each class, first joins and rejoins go through one
 * flight_, so a single round trip runs at a time and concurrent callers share it. Rejoins are also
 * held back for kRejoinInterval after the last one ended, and a successful one calls the root
 * certificate reset function. The credentials pointer, the time of the last attempt and the reset
 * function are written under mu_, which is not held during the round trip.
 */
#include "accessclient/utils/join/join.h"

#include <optional>

#include "accessclient/utils/registration/registration.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::accessclient::utils::join {
namespace {

constexpr std::chrono::seconds kRegisterTimeout{10};

// The executors may run without a logger; they then log nothing.
template <typename... A>
void Debug(const log::LoggerPtr& l, const Context& ctx, log::LogFormat<A...> f, const A&... a) {
  if (l) l->Debugfc(ctx, f, a...);
}
template <typename... A>
void Info(const log::LoggerPtr& l, const Context& ctx, log::LogFormat<A...> f, const A&... a) {
  if (l) l->Infofc(ctx, f, a...);
}

// Runs `attempt` unless `recent()` says the last one ended too lately. Callers
// that arrive while one runs wait for it and count as skipped: nullopt.
std::optional<Status> AttemptUnlessRecent(SingleFlight<Status>& flight, const Context& ctx,
                                          const std::function<bool()>& recent,
                                          const std::function<Status(const Context&)>& attempt) {
  // Cheap early exit that spares callers from entering the flight at all.
  if (recent()) return std::nullopt;
  bool attempted = false;
  Status st = flight
                  .Do(ctx,
                      [&](const Context& c) -> Status {
                        // Checked again because another attempt may have ended between the first
                        // check and the start of this flight. Without it, two callers that both
                        // passed the first check could run attempts back to back.
                        if (recent()) return OkStatus();
                        attempted = true;
                        return attempt(c);
                      })
                  .result;
  // Still false when this caller's function never ran, because it waited on another flight, or
  // when the second check stopped it. The result of the other flight is dropped, even if it was a
  // failure.
  if (!attempted) return std::nullopt;
  return st;
}

}  // namespace

Error ParseAccessJoinErrorResponse(const models::AccessErrors& errors) {
  // Tested before the error list, so whatever a 502 response carries is replaced by the hint about
  // the router log.
  if (errors.status_code == 502) {
    return Errorf(
        "error while trying to connect to service registry (Bad Gateway). Please review router "
        "request log for additional information");
  }
  // The first message alone is reported; with an empty list and status 403, the text below ends in
  // "status code: 403".
  if (!errors.errors.empty()) return Error(errors.errors.front().message);
  return Errorf("error response from service registry with no message, status code: %d",
                errors.status_code);
}

ServiceJoinExecutor::ServiceJoinExecutor(credentials::CredentialsPtr creds, std::string join_key,
                                         ServiceInfoPtr service_info,
                                         router::RouterServicePtr router_service,
                                         log::LoggerPtr logger,
                                         models::RequestHeaderSupplierPtr supplier,
                                         bool disable_rejoin)
    : credentials_(std::move(creds)),
      join_key_(std::move(join_key)),
      service_info_(std::move(service_info)),
      router_service_(std::move(router_service)),
      logger_(std::move(logger)),
      disable_rejoin_(disable_rejoin),
      request_header_supplier_(std::move(supplier)) {}

credentials::CredentialsPtr ServiceJoinExecutor::GetCredentials() {
  // Waits for a writer holding mu_, unlike GetUnsafeEndpoint, which loads the pointer without the
  // lock.
  ReaderMutexLock lock(mu_);
  return credentials_.Load();
}

void ServiceJoinExecutor::UpdateCredentials(credentials::CredentialsPtr creds) {
  WriterMutexLock lock(mu_);
  credentials_.Store(std::move(creds));
}

std::string ServiceJoinExecutor::GetUnsafeEndpoint(common::EndPointsType endpoint) {
  // The loaded pointer keeps the credentials alive for the whole call, even if UpdateCredentials
  // swaps them meanwhile.
  return credentials_.Load()->GetFullUrl(endpoint);
}

void ServiceJoinExecutor::SetResetCertFunc(ResetRootCertificateFunc fn) {
  WriterMutexLock lock(mu_);
  // Held by shared pointer so a rejoin can take a reference under mu_ and call the function after
  // releasing it. An empty function is accepted here and skipped at the call.
  reset_root_certificate_ = std::make_shared<ResetRootCertificateFunc>(std::move(fn));
}

Status ServiceJoinExecutor::Join(const Context& ctx) {
  // Disabled connections count as success, so an OK status from here doesn't mean that a token was
  // set.
  if (disable_connections_) {
    Debug(logger_, ctx, "Join executor - Access and router connections are disabled");
    return OkStatus();
  }
  if (!service_info_) {
    Debug(logger_, ctx, "The serviceInfo is not initialized");
    return std::unexpected(Errorf("serviceInfo is not initialized"));
  }
  // Loaded once, so the logged URL, the request and the token update below all use the same object
  // even if the credentials are swapped during the round trip.
  credentials::CredentialsPtr creds = credentials_.Load();
  Debug(logger_, ctx, "Cluster join: Executing join on '%s'", creds->GetAccessUrl());
  auto service = registration::NewAccessRegistrationService([creds] { return creds; },
                                                            request_header_supplier_);
  auto token = service.Join(ctx, service_info_->service_id(), service_info_->node_id(), join_key_);
  if (!token) {
    const Error& err = token.error();
    Error cause = err;
    // Sorts the failure by how far the request got. An error response from Access is reduced to
    // its message, so the typed AccessErrors is no longer in the returned chain. Other errors,
    // apart from a missing token, are reported as a failure to connect to the local router and
    // keep the original as their cause.
    if (const auto* access = err.As<models::AccessErrors>()) {
      cause = ParseAccessJoinErrorResponse(*access);
    } else if (err.Is(registration::kNoJoinToken)) {
      // Answered without a token: the router and Access were reached.
    } else {
      cause = Error(
          Format("error while trying to connect to local router at address: %s", err.Message()),
          kGenericError, err);
    }
    // Adds the outer layer shared by all failure kinds: the text carries the cause's message, and
    // the cause itself stays attached for callers that inspect it.
    return std::unexpected(
        Error(Format("cluster join: Failed joining the cluster; Error: %+v", cause.Message()),
              kGenericError, cause));
  }
  Info(logger_, ctx, "Cluster join: Successfully joined the cluster");
  // The token is published whole; readers never wait for the round trip.
  creds->SetAdminToken(*token);
  return OkStatus();
}

Status ServiceJoinExecutor::JoinAndUpdateCredentials(const Context& ctx) {
  // Not subject to the rejoin interval. A call that arrives while a join or rejoin is in flight
  // waits and gets that flight's result.
  return flight_.Do(ctx, [this](const Context& c) { return Join(c); }).result;
}

bool ServiceJoinExecutor::RecentAttempt() {
  ReaderMutexLock lock(mu_);
  // The comparison is strict, so an attempt is allowed again exactly kRejoinInterval after the
  // last one ended.
  return clock_->Now() - last_rejoin_ < kRejoinInterval;
}

Status ServiceJoinExecutor::RejoinAndUpdateCredentials(const Context& ctx) {
  if (disable_connections_) {
    Debug(logger_, ctx, "Join executor - Access and router connections are disabled");
    return OkStatus();
  }
  if (disable_rejoin_) {
    Debug(logger_, ctx, "Rejoin is not enabled");
    return OkStatus();
  }
  // Shares flight_ with JoinAndUpdateCredentials, so a rejoin that arrives during a first join
  // waits for it and then counts as skipped.
  auto st = AttemptUnlessRecent(
      flight_, ctx, [this] { return RecentAttempt(); },
      [this](const Context& c) -> Status {
        Info(logger_, c, "Performs rejoin");
        Info(logger_, c, "Cluster join: Trying to rejoin the cluster");
        Status joined = Join(c);
        std::shared_ptr<ResetRootCertificateFunc> reset;
        {
          WriterMutexLock lock(mu_);
          // Stamped after the round trip and whatever its outcome, so the interval runs from the
          // end of the attempt and failed rejoins are held back too.
          last_rejoin_ = clock_->Now();
          reset = reset_root_certificate_;
        }
        // Called after mu_ is released, so the function may use methods that take mu_, such as
        // GetCredentials. It still runs inside the flight, so it must not start a join on this
        // executor and wait for it. A failed join leaves the root certificate alone.
        if (joined && reset && *reset) (*reset)();
        return joined;
      });
  if (!st) {
    Debug(logger_, ctx, "Rejoin is skipped because there was a recent attempt");
    // A skipped rejoin reports success, so callers can't take OK as proof that the token was just
    // renewed.
    return OkStatus();
  }
  return *st;
}

Status ServiceJoinExecutor::RegisterInRouter(const Context& ctx) {
  if (disable_connections_) {
    Debug(logger_, ctx, "Join executor - Access and router connections are disabled");
    return OkStatus();
  }
  // Unlike a disabled connection, a missing router service or service info is an error, though the
  // log line speaks of a skip.
  if (!router_service_) {
    Debug(logger_, ctx, "The routerService not initialized. skip registry/unregister");
    return std::unexpected(Errorf("routerService not initialized"));
  }
  if (!service_info_) {
    Debug(logger_, ctx, "The serviceInfo is not initialized");
    return std::unexpected(Errorf("serviceInfo is not initialized"));
  }
  Info(logger_, ctx, "Cluster join: executing Router register at: %s for service id %s",
       router_service_->GrpcAddress(), service_info_->service_id());
  // Limits the registration call to ten seconds, so an unresponsive router can't hold the caller
  // for as long as its own context lasts.
  auto [call_ctx, cancel] = WithTimeout(ctx, kRegisterTimeout);
  Status st = router_service_->RegisterService(call_ctx, *service_info_);
  // Ends the derived context as soon as the call returns instead of leaving it until the timeout;
  // the status is already in st.
  cancel();
  if (!st) {
    return std::unexpected(Error(Format("failed registering to local router: %s", st.error()),
                                 kGenericError, st.error()));
  }
  return OkStatus();
}

AccessCredentialsFetcher::AccessCredentialsFetcher(credentials::CredentialsPtr creds,
                                                   std::string join_key, std::string service_id,
                                                   models::RequestHeaderSupplierPtr supplier,
                                                   log::LoggerPtr logger)
    : credentials_(std::move(creds)),
      join_key_(std::move(join_key)),
      logger_(std::move(logger)),
      request_header_supplier_(std::move(supplier)),
      service_id_(std::move(service_id)) {}

credentials::CredentialsPtr AccessCredentialsFetcher::GetCredentials() {
  ReaderMutexLock lock(mu_);
  return credentials_.Load();
}

void AccessCredentialsFetcher::UpdateCredentials(credentials::CredentialsPtr creds) {
  WriterMutexLock lock(mu_);
  credentials_.Store(std::move(creds));
}

std::string AccessCredentialsFetcher::GetUnsafeEndpoint(common::EndPointsType endpoint) {
  return credentials_.Load()->GetFullUrl(endpoint);
}

void AccessCredentialsFetcher::SetResetCertFunc(ResetRootCertificateFunc fn) {
  WriterMutexLock lock(mu_);
  reset_root_certificate_ = std::make_shared<ResetRootCertificateFunc>(std::move(fn));
}

Result<std::string> AccessCredentialsFetcher::GenerateAccessToken(const Context& ctx) {
  // Copied out before the call, so a later change of URL doesn't affect a request under way.
  const std::string access_url = credentials_.Load()->GetAccessUrl();
  Debug(logger_, ctx, "Initializing access token on '%s'", access_url);
  auto token = registration::GenerateAccessToken(ctx, access_url, join_key_, service_id_);
  // Nothing is stored here: the first join puts the token into the current credentials, and a
  // rejoin builds new credentials around it.
  if (!token) return token;
  Info(logger_, ctx, "Successfully initialized access token");
  return token;
}

Status AccessCredentialsFetcher::JoinAndUpdateCredentials(const Context& ctx) {
  return flight_
      .Do(ctx,
          [this](const Context& c) -> Status {
            auto token = GenerateAccessToken(c);
            if (!token) return std::unexpected(token.error());
            // Changes the current object in place, so everyone already holding this credentials
            // pointer sees the new token.
            credentials_.Load()->SetAdminToken(*token);
            return OkStatus();
          })
      .result;
}

bool AccessCredentialsFetcher::RecentAttempt() {
  ReaderMutexLock lock(mu_);
  return clock_->Now() - last_reinit_ < kRejoinInterval;
}

Status AccessCredentialsFetcher::RejoinAndUpdateCredentials(const Context& ctx) {
  auto st = AttemptUnlessRecent(
      flight_, ctx, [this] { return RecentAttempt(); },
      [this](const Context& c) -> Status {
        Info(logger_, c, "Attempting to reinitialize token");
        auto token = GenerateAccessToken(c);
        std::shared_ptr<ResetRootCertificateFunc> reset;
        {
          WriterMutexLock lock(mu_);
          // Set before the token is checked, so a failed attempt also starts the waiting interval.
          last_reinit_ = clock_->Now();
          if (token) {
            // Load and Store happen under one hold of mu_, so an UpdateCredentials call can't slip
            // in between and be overwritten.
            credentials::CredentialsPtr old = credentials_.Load();
            // A new object takes the place of the old one, so a caller that kept an earlier
            // pointer still has the old token and must call GetCredentials again. The kind of
            // credentials is chosen afresh from the Access URL carried over.
            credentials_.Store(credentials::NewCredentialsService(old->GetBinMgrUrl(),
                                                                  old->GetAccessUrl(), *token));
          }
          reset = reset_root_certificate_;
        }
        // Returning here leaves the stored credentials unchanged and skips the certificate reset.
        if (!token) return std::unexpected(token.error());
        if (reset && *reset) (*reset)();
        return OkStatus();
      });
  if (!st) {
    Debug(logger_, ctx, "Reinitialize token is skipped because there was a recent attempt");
    return OkStatus();
  }
  return *st;
}

void RejoinAndLog(const Context& ctx, JoinExecutor& executor, const log::LoggerPtr& logger) {
  // The failure stops here: it is logged if there is a logger, and the caller gets no status back.
  // Skipped rejoins count as OK and log no error.
  Status st = executor.RejoinAndUpdateCredentials(ctx);
  if (!st && logger) logger->Errorfc(ctx, "Failed performing rejoin: %+v", st.error());
}

std::shared_ptr<ServiceJoinExecutor> InitExecutorWithLogger(
    credentials::CredentialsPtr creds, std::string join_key, ServiceInfoPtr service_info,
    router::RouterServicePtr router_service, log::LoggerPtr logger,
    models::RequestHeaderSupplierPtr supplier) {
  // A null supplier stands for the default one, so the executor always has something to pass to
  // the registration service.
  if (!supplier) supplier = models::DefaultRequestHeaderSupplier();
  return std::make_shared<ServiceJoinExecutor>(std::move(creds), std::move(join_key),
                                               std::move(service_info), std::move(router_service),
                                               std::move(logger), std::move(supplier),
                                               /*disable_rejoin=*/false);
}

std::shared_ptr<ServiceJoinExecutor> DefaultJoinWithCredentials(credentials::CredentialsPtr creds,
                                                                log::LoggerPtr logger) {
  // With no service info and no router service, Join and RegisterInRouter return errors and a
  // rejoin does nothing. The executor then serves to hand out the given credentials, and the null
  // supplier is never reached because Join stops before using it.
  return std::make_shared<ServiceJoinExecutor>(std::move(creds), "", nullptr, nullptr,
                                               std::move(logger), nullptr,
                                               /*disable_rejoin=*/true);
}

std::shared_ptr<AccessCredentialsFetcher> InitFetcher(std::string url, std::string access_url,
                                                      std::string join_key, std::string service_id,
                                                      models::RequestHeaderSupplierPtr supplier,
                                                      log::LoggerPtr logger) {
  if (!supplier) supplier = models::DefaultRequestHeaderSupplier();
  // The first JoinAndUpdateCredentials puts its token into the credentials built here; a
  // successful rejoin later replaces the whole object.
  return std::make_shared<AccessCredentialsFetcher>(
      credentials::NewCredentialsService(std::move(url), std::move(access_url), ""),
      std::move(join_key), std::move(service_id), std::move(supplier), std::move(logger));
}

}  // namespace vantora::accessclient::utils::join
