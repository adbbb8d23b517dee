// How the registry reaches etcd: connection settings, the client's log
// records and the health check.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commons/pkg/tenantregistry/tenantregistry.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::tenantregistry {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error(Format("open %s: %s", path, std::strerror(errno))));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool CallHealth(const Context& ctx, const netutil::HttpClient& client,
                const std::string& endpoint, const log::LoggerPtr& logger) {
  std::string url = endpoint;
  if (url.ends_with("/")) url.pop_back();
  url += "/health";
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    logger->Warningfc(ctx, "Etcd health failed on %s: %+v", endpoint,
                      Error(Format("Get %q: unsupported protocol scheme", url)));
    return false;
  }
  netutil::Request request;
  request.url = std::move(url);
  auto response = client.Do(ctx, request);
  if (!response) {
    // An answer whose body could not be read whole says nothing healthy.
    if (response.error().Is(netutil::kBodyTooLarge)) {
      logger->Warningfc(ctx, "Error discarding health body on %s: %+v", endpoint,
                        response.error());
    } else {
      logger->Warningfc(ctx, "Etcd health failed on %s: %+v", endpoint, response.error());
    }
    return false;
  }
  const int status = response->status_code;
  logger->Tracefc(ctx, "Etcd health on %s responded with status=%d", endpoint, status);
  if (status >= 200 && status <= 299) return true;
  logger->Infofc(ctx, "Etcd endpoint is unhealthy: endpoint=%s, status=%d", endpoint, status);
  return false;
}

bool IsSecretKey(std::string_view key) {
  const std::string lower = strutil::ToLower(key);
  if (key.find("system.shared.security") != std::string_view::npos) return true;
  if (lower.find("password") != std::string::npos) return true;
  for (std::string_view suffix : {"key", "secret", "token"}) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

log::Level ToEtcdLogLevel(const log::Logger& logger) {
  using log::Level;
  if (logger.IsTraceEnabled() || logger.IsDebugEnabled()) return Level::kDebug;
  for (Level l : {Level::kInfo, Level::kWarn, Level::kError, Level::kPanic, Level::kFatal}) {
    if (logger.IsEnabled(l)) return l;
  }
  return Level::kInfo;
}

Result<EtcdSettings> EtcdSettingsFromOptions(const RegistryClientOptions& o,
                                             const log::LoggerPtr& logger) {
  EtcdSettings s;
  for (const std::string& e : o.endpoints) {
    std::string t = strutil::TrimSpace(e);
    if (!t.empty()) s.endpoints.push_back(std::move(t));
  }
  if (s.endpoints.empty()) return std::unexpected(Error("no tenant registry endpoints provided"));
  const Context bg = Context::Background();
  if (!o.client_cert.empty() && !o.client_cert_key.empty() && !o.ca_cert.empty()) {
    logger->Infofc(bg, "using TLS for client authentication");
    auto cert = ReadFile(o.client_cert);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadFile(o.client_cert_key);
    if (!key) return std::unexpected(key.error());
    auto ca = ReadFile(o.ca_cert);
    if (!ca) return std::unexpected(ca.error());
    // Without a certificate the connection would fall back to the system's
    // authorities without a word: an empty or foreign file is an error.
    if (ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return std::unexpected(Error(Format("no CA certificate found in %s", o.ca_cert)));
    }
    s.tls = TlsFiles{*ca, *cert, *key};
  } else {
    logger->Infofc(bg, "using basic authentication as no TLS cert and/or key were found in the "
                       "configuration");
    if (o.username.empty() || o.password.empty()) {
      return std::unexpected(Error("either required TLS certs or username/password must be provided"));
    }
    s.username = o.username;
    s.password = o.password;
  }
  s.dial_timeout = std::chrono::seconds(o.dial_timeout_secs);
  s.keepalive_time = std::chrono::seconds(o.dial_keep_alive_time_secs);
  s.keepalive_timeout = std::chrono::seconds(o.dial_keep_alive_timeout_secs);
  s.log_level = ToEtcdLogLevel(*logger);
  // Whatever the client's level, its records reach the service's logs only
  // at debug level, with no trace or tenant id.
  s.log_sink = [logger](const EtcdLogRecord& r) {
    logger->Debugfc(Context::Background(), "etcd-client: %s (error='%s')", r.message, r.error);
  };
  return s;
}

netutil::HttpClientPtr NewEtcdHttpClient(std::chrono::seconds dial_timeout) {
  netutil::HttpClientOptions options;
  options.connect_timeout = dial_timeout;
  options.timeout = dial_timeout;
  options.max_response_bytes = kMaxHealthBodyBytes;
  return netutil::NewHttpClient(options);
}

Status DoHealthCheck(const Context& ctx, const netutil::HttpClientPtr& client,
                     std::chrono::seconds request_timeout, const log::LoggerPtr& logger,
                     const std::vector<std::string>& endpoints, const WaitGroup& probes) {
  auto healthy = std::make_shared<std::atomic<bool>>(false);
  WaitGroup this_check;
  for (const std::string& endpoint : endpoints) {
    this_check.Add(1);
    Go(probes, "etcd-health-probe",
       [this_check, healthy, client, endpoint, request_timeout, logger] {
      // Each probe has its own time-out, not the caller's context.
      auto [probe_ctx, cancel] = WithTimeout(Context::Background(), request_timeout);
      if (CallHealth(probe_ctx, *client, endpoint, logger)) healthy->store(true);
      cancel();
      this_check.Done();
    });
  }
  if (WaitAny({this_check.WaitChannel(), ctx.Done()}) == 1) return std::unexpected(*ctx.Err());
  logger->Tracefc(ctx, "Etcd health check done");
  if (!healthy->load()) return std::unexpected(Error("unhealthy etcd cluster"));
  return OkStatus();
}

WatchEvent MaskedEvent(const WatchEvent& event) {
  WatchEvent copy = event;
  const std::string& key = event.kv ? event.kv->key : (event.prev_kv ? event.prev_kv->key : "");
  if (!IsSecretKey(key)) return copy;
  if (copy.kv) copy.kv->value = "[****]";
  if (copy.prev_kv && !copy.prev_kv->value.empty()) copy.prev_kv->value = "[****]";
  return copy;
}

}  // namespace vantora::tenantregistry
