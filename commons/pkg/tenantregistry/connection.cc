// How the registry reaches etcd: connection settings, the client's log
// records and the health check.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "commons/pkg/tenantregistry/tenantregistry.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::tenantregistry {
namespace {

// Certificates and keys are a few kilobytes; a file this long is not one.
constexpr std::size_t kMaxTlsFileBytes = 1 << 20;

// The size is tested after each chunk of up to 8192 bytes has been added, so a file of exactly
// 1048576 bytes is accepted and one byte more is refused. An empty file is no error here and gives
// an empty string. Once the open has succeeded, every way out closes the descriptor.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(Format("open %s: %s", path, std::strerror(errno))));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before it has delivered data; that is no failure, so the
    // read is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is kept before the descriptor goes.
      const int read_error = errno;
      ::close(fd);
      return std::unexpected(Error(Format("read %s: %s", path, std::strerror(read_error))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxTlsFileBytes) {
      ::close(fd);
      return std::unexpected(
          Error(Format("read %s: larger than %d bytes", path, kMaxTlsFileBytes)));
    }
  }
  ::close(fd);
  return text;
}

// The certificates of a PEM text that parse, each block on its own, again
// as PEM; the other entries are skipped.
std::string ParsableCertificates(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  // The search resumes after the last END line, so an entry that does not parse costs only itself:
  // of three blocks with a broken second one, the first and third are returned. A BEGIN with no
  // END after it stops the loop.
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at) + "\n";
    at = end + kEnd.size();
    // The BIO reads block in place without copying it, so block must stay alive and unchanged
    // until the parse is over.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later, unrelated
    // call could take them for its own.
    ERR_clear_error();
    if (cert) out += block;
  }
  return out;
}

bool CallHealth(const Context& ctx, const netutil::HttpClient& client, const std::string& endpoint,
                const log::LoggerPtr& logger) {
  std::string url = endpoint;
  // One trailing slash is dropped so that the path is not doubled: host:2379/ and host:2379 both
  // lead to host:2379/health.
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
      logger->Warningfc(ctx, "Error discarding health body on %s: %+v", endpoint, response.error());
    } else {
      logger->Warningfc(ctx, "Etcd health failed on %s: %+v", endpoint, response.error());
    }
    return false;
  }
  const int status = response->status_code;
  logger->Tracefc(ctx, "Etcd health on %s responded with status=%d", endpoint, status);
  // The status alone decides: 200 and 204 are healthy, 503 is not, and the text of the body is not
  // looked at.
  if (status >= 200 && status <= 299) return true;
  logger->Infofc(ctx, "Etcd endpoint is unhealthy: endpoint=%s, status=%d", endpoint, status);
  return false;
}

// Judges by the key's name, not its value. The first test takes the key as written and so depends
// on case; the others use the lower-case copy. Thus db/Password_old and auth/ApiKey are secret,
// while keys/list is not, because "key" counts only at the end.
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

// Trace and debug both become debug. Otherwise the levels are tried from info upwards and the
// first enabled one wins, so a logger set to warnings gives kWarn. A logger with none of them
// enabled gets kInfo.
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
    // Entries that are blank after trimming are dropped, so a list of " a " and "" leaves the
    // single endpoint "a", and a list of blanks fails like an empty one.
    std::string t(strutil::TrimSpace(e));
    if (!t.empty()) s.endpoints.push_back(std::move(t));
  }
  if (s.endpoints.empty()) return std::unexpected(Error("no tenant registry endpoints provided"));
  const Context bg = Context::Background();
  // TLS needs all three paths and then wins: a username and password given as well are not copied.
  // With even one path missing, both username and password are required.
  if (!o.client_cert.empty() && !o.client_cert_key.empty() && !o.ca_cert.empty()) {
    logger->Infofc(bg, "using TLS for client authentication");
    auto tls = LoadTlsConf(o.ca_cert, o.client_cert, o.client_cert_key);
    if (!tls) return std::unexpected(tls.error());
    s.tls = std::move(*tls);
  } else {
    logger->Infofc(bg,
                   "using basic authentication as no TLS cert and/or key were found in the "
                   "configuration");
    if (o.username.empty() || o.password.empty()) {
      return std::unexpected(
          Error("either required TLS certs or username/password must be provided"));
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

// The client certificate and key are returned as read. Whether they parse and belong together is
// tested later, by CheckKeyMatchesCert, when the gRPC client is built.
Result<TlsFiles> LoadTlsConf(const std::string& ca_path, const std::string& cert_path,
                             const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(key_path);
  if (!key) return std::unexpected(key.error());
  auto ca = ReadFile(ca_path);
  if (!ca) return std::unexpected(ca.error());
  // Without an authority the connection would fall back to the system's
  // without a word: a file with no certificate that parses is an error.
  std::string authorities = ParsableCertificates(*ca);
  if (authorities.empty()) {
    return std::unexpected(Error(Format("no CA certificate found in %s", ca_path)));
  }
  return TlsFiles{std::move(authorities), std::move(*cert), std::move(*key)};
}

Result<netutil::HttpClientPtr> NewEtcdHttpClient(const RegistryClientOptions& o) {
  netutil::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(o.dial_timeout_secs);
  options.timeout = std::chrono::seconds(o.dial_timeout_secs);
  options.max_response_bytes = kMaxHealthBodyBytes;
  // The probes are let in as the connection is: the same authorities and
  // client certificate.
  if (!o.client_cert.empty() && !o.client_cert_key.empty() && !o.ca_cert.empty()) {
    // The files are read anew rather than taken from EtcdSettings, so a missing or unreadable file
    // makes this call fail on its own.
    auto tls = LoadTlsConf(o.ca_cert, o.client_cert, o.client_cert_key);
    if (!tls) return std::unexpected(tls.error());
    options.tls = netutil::ClientTls{tls->ca_pem, tls->cert_pem, tls->key_pem};
  }
  return netutil::NewHttpClient(options);
}

// A single healthy endpoint is enough: with three endpoints of which one answers 200, the result
// is OK. With no endpoints the flag stays false and the check fails.
Status DoHealthCheck(const Context& ctx, const netutil::HttpClientPtr& client,
                     std::chrono::seconds request_timeout, const log::LoggerPtr& logger,
                     const std::vector<std::string>& endpoints, TaskGroup& probes) {
  // The flag is shared with the probes because one may still be running after a cancelled ctx has
  // made this function return; a plain local would be gone by then.
  auto healthy = std::make_shared<std::atomic<bool>>(false);
  WaitGroup this_check;
  for (const std::string& endpoint : endpoints) {
    probes.Go(this_check, "etcd-health-probe",
              [healthy, client, endpoint, request_timeout, logger] {
                // Each probe has its own time-out, not the caller's context.
                auto [probe_ctx, cancel] = WithTimeout(Context::Background(), request_timeout);
                if (CallHealth(probe_ctx, *client, endpoint, logger)) healthy->store(true);
                cancel();
              });
  }
  // Index 1 is ctx.Done(): the caller's own error is returned and the verdict of the probes is not
  // awaited.
  if (WaitAny({this_check.WaitChannel(), ctx.Done()}) == 1) return std::unexpected(*ctx.Err());
  logger->Tracefc(ctx, "Etcd health check done");
  if (!healthy->load()) return std::unexpected(Error("unhealthy etcd cluster"));
  return OkStatus();
}

// Masks a copy, so the caller's event keeps its real values.
WatchEvent MaskedEvent(const WatchEvent& event) {
  WatchEvent copy = event;
  // The key comes from kv when there is one, else from prev_kv; with neither it is empty.
  const std::string& key = event.kv ? event.kv->key : (event.prev_kv ? event.prev_kv->key : "");
  if (!IsSecretKey(key)) return copy;
  if (copy.kv) copy.kv->value = "[****]";
  // An empty previous value stays empty, whereas a value in kv is masked even when empty.
  if (copy.prev_kv && !copy.prev_kv->value.empty()) copy.prev_kv->value = "[****]";
  return copy;
}

}  // namespace vantora::tenantregistry
