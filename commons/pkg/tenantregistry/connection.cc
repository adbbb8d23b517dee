// How the registry reaches etcd: connection settings, the client's log
// records and the health check.
#include <curl/curl.h>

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

// The probe's request: the body is discarded as it arrives, and the context
// of the whole check can end it early.
struct Probe {
  DoneChannel done;
};

size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

int ProgressCheck(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Probe*>(data)->done.IsClosed() ? 1 : 0;
}

bool CallHealth(const Context& ctx, std::chrono::seconds timeout, const std::string& endpoint,
                const log::LoggerPtr& logger) {
  std::string url = endpoint;
  if (url.ends_with("/")) url.pop_back();
  url += "/health";
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    logger->Warningfc(ctx, "Etcd health failed on %s: %+v", endpoint,
                      Error(Format("Get %q: unsupported protocol scheme", url)));
    return false;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  Probe probe{ctx.Done()};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, ProgressCheck);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &probe);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    logger->Warningfc(ctx, "Etcd health failed on %s: %+v", endpoint,
                      Error(Format("Get %q: %s", url, curl_easy_strerror(rc))));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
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

Status DoHealthCheck(const Context& ctx, std::chrono::seconds request_timeout,
                     const log::LoggerPtr& logger, const std::vector<std::string>& endpoints,
                     const WaitGroup& probes) {
  auto healthy = std::make_shared<std::atomic<bool>>(false);
  WaitGroup this_check;
  for (const std::string& endpoint : endpoints) {
    this_check.Add(1);
    Go(probes, "etcd-health-probe", [this_check, healthy, endpoint, request_timeout, logger] {
      // Each probe has its own time-out, not the caller's context.
      auto [probe_ctx, cancel] = WithTimeout(Context::Background(), request_timeout);
      if (CallHealth(probe_ctx, request_timeout, endpoint, logger)) healthy->store(true);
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
