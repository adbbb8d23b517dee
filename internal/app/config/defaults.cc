/*
 * Supplies the values that configuration keys take when nothing else sets them, as a flat map from
 * dotted key to value. Most are constants, but the node address is found at run time by asking the
 * system which local address it would use to reach an outside host. A failure there is logged and
 * leaves the address empty, so building the defaults still succeeds.
 */
#include "internal/app/config/defaults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commons/pkg/core/format.h"

namespace vantora::app::config {
namespace {

using sysconfig::Value;

// A well-known public DNS resolver: only the route towards it matters.
constexpr char kExternalAddress[] = "8.8.8.8";
// Connecting a datagram socket sends nothing, so no service has to answer on this port.
constexpr int kExternalPort = 80;

// Fills in the file, console and rotation keys that the four logs share. For the log "metrics" the
// keys start with vantora.logging.metrics. and so on, and a key already in the map is overwritten.
void AddLogDefaults(sysconfig::DefaultValues& d, const std::string& log, const char* file,
                    bool console) {
  const std::string prefix = "vantora.logging." + log + ".";
  d[prefix + "filePath"] = Value(file);
  d[prefix + "console"] = Value(console);
  d[prefix + "rotation.compress"] = Value(true);
  d[prefix + "rotation.keepLastDecompressed"] = Value(1);
  d[prefix + "rotation.maxSizeMb"] = Value(25);
  d[prefix + "rotation.maxFiles"] = Value(10);
  d[prefix + "rotation.maxAgeDays"] = Value(365);
}

}  // namespace

sysconfig::DefaultValues GetDefaults(const Context& ctx) {
  sysconfig::DefaultValues d;
  // Detected again on each call, so the result depends on the routes the machine has at that
  // moment.
  d["shared.node.ip"] = Value(DetectLocalAddressOrEmpty(ctx));
  d["shared.node.id"] = Value("");
  d["shared.security.bootstrapKeysReadTimeoutSecs"] = Value(120);
  d["router.entrypoints.internalPort"] = Value(8046);
  d["vantora.listenAddr"] = Value("localhost");
  d["vantora.accessClient.joinTimeoutMins"] = Value(5);
  d["vantora.accessClient.pingTimeoutMins"] = Value(5);
  d["vantora.accessClient.joinTimeoutMillis"] = Value(30000);
  d["vantora.httpPort"] = Value(8036);
  d["vantora.grpcPort"] = Value(8037);
  d["vantora.accessClient.tokenCache.timeoutSecs"] = Value(60);
  d["vantora.profiling.enabled"] = Value(false);
  d["vantora.metrics.enabled"] = Value(false);
  // An empty list, whereas the allow and exclude defaults for shipping below are single strings
  // with commas between the names.
  d["vantora.metrics.exclude"] = Value(Value::List{});
  d["vantora.metrics.intervalSecs"] = Value(10);
  d["vantora.supportBundle.aggregationTimeoutMins"] = Value(60);
  d["vantora.shipping.pollingIntervalSecs"] = Value(60);
  d["vantora.shipping.allow"] = Value("request,audit");
  d["vantora.shipping.exclude"] = Value("kqrelay-request,vantora-request");
  d["vantora.shipping.logsDir"] = Value("");
  // 1024 * 1024 * 1024 bytes, which is 1 GiB; the consumption limit below is the same.
  d["vantora.shipping.allowedFileSizeBytes"] = Value(std::int64_t{1073741824});
  d["vantora.shipping.uploadDirectory"] = Value("");
  d["vantora.maxConcurrentShippingJob"] = Value(2);
  // SplittingAndMetrics::Build uses this setting as its scheduler's limit, so by default two
  // splits run at once and a third waits.
  d["vantora.maxConcurrentSplittingJob"] = Value(2);
  d["vantora.consumption.pollingIntervalSecs"] = Value(60);
  d["vantora.consumption.allow"] = Value("*");
  d["vantora.consumption.logsDir"] = Value("");
  d["vantora.consumption.allowedFileSizeBytes"] = Value(std::int64_t{1073741824});
  d["vantora.depovaultClient.allowedRetries"] = Value(4);
  d["vantora.depovaultClient.timeoutSecs"] = Value(30);
  d["shared.multiTenant.enabled"] = Value(false);
  d["vantora.multiTenantEnabled"] = Value(false);
  d["shared.multiTenant.tenantRegistryClient.endpoints"] = Value("localhost:2379");
  d["shared.multiTenant.tenantRegistryClient.username"] = Value("");
  d["shared.multiTenant.tenantRegistryClient.password"] = Value("");
  d["shared.multiTenant.tenantRegistryClient.requestTimeoutSecs"] = Value(30);
  d["shared.multiTenant.cellId"] = Value("");
  d["vantora.tenantsHealthServiceCheck.enabled"] = Value(false);
  d["vantora.tenantsHealthServiceCheck.workers"] = Value(10);
  d["vantora.tenantsHealthServiceCheck.flowIntervalSecs"] = Value(120);
  d["vantora.metrics.tokenVerification.accessUrl"] = Value("");
  d["vantora.metrics.tokenVerification.revocableExpiryThresholdSeconds"] = Value(-1);
  d["vantora.metrics.tokenVerification.retryBackoffInitialIntervalMillis"] = Value(500);
  // In milliseconds, so one hour; the first backoff interval above is half a second.
  d["vantora.metrics.tokenVerification.retryBackoffMaxIntervalMillis"] = Value(3600000);
  d["vantora.metrics.tokenVerification.retryBackoffMaxElapsedTimeMillis"] = Value(0);
  d["shared.multiTenant.tenantRegistryClient.dialTimeoutSecs"] = Value(10);
  // In seconds, so six hours, far longer than the 15 seconds for which a ping result is cached.
  d["shared.multiTenant.tenantRegistryClient.cacheExpirationSecs"] = Value(21600);
  d["shared.multiTenant.tenantRegistryClient.pingTimeoutSecs"] = Value(1);
  d["shared.multiTenant.tenantRegistryClient.pingCacheExpirationSecs"] = Value(15);

  // Only the application log also goes to the console; the other three write to their files alone.
  AddLogDefaults(d, "application", "vantora-service.log", true);
  AddLogDefaults(d, "request", "vantora-request.log", false);
  AddLogDefaults(d, "requestOut", "vantora-request-out.log", false);
  AddLogDefaults(d, "metrics", "vantora-metrics.log", false);
  // Format, level and caller are not among the shared log keys, so they are set here for the
  // application log alone.
  d["vantora.logging.application.format"] = Value("kqtext");
  d["vantora.logging.application.level"] = Value("info");
  d["vantora.logging.application.caller"] = Value(false);
  d["vantora.logging.consoleLog.format"] = Value("kqtext");
  return d;
}

// Connects a UDP socket to an outside address and reads back the local address that the system
// chose for it. On a machine with several interfaces this is the one its route to that address
// uses. Only IPv4 is tried.
Result<std::string> DetectLocalIpAddressUsingExternalIP(const Context& ctx,
                                                        const log::Logger& logger) {
  const auto fail = [](const std::string& cause) {
    return std::unexpected(Errorf("Could not detect local IP address: %s", cause));
  };
  // The close-on-exec flag keeps a child process started meanwhile from inheriting the socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Format("socket: %s", std::string(std::strerror(errno))));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kExternalPort);
  ::inet_pton(AF_INET, kExternalAddress, &target.sin_addr);
  std::string result;
  std::string error;
  // Fixes the peer and makes the system pick a route and source address; without a route it fails
  // here.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    // The message is built before the socket is closed, because close may overwrite errno.
    error = Format("dial udp %s:%d: connect: %s", kExternalAddress, kExternalPort,
                   std::string(std::strerror(errno)));
  } else {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) == nullptr) {
      error = Format("getsockname: %s", std::string(std::strerror(errno)));
    } else {
      result = text;
    }
  }
  // A failed close is only logged: an address already found is still returned, and an earlier
  // error is still the one reported.
  if (::close(fd) != 0) {
    logger.Warningfc(ctx, "Could not close UDP connection while attempting to detect local IP: %s",
                     std::string(std::strerror(errno)));
  }
  if (!error.empty()) return fail(error);
  return result;
}

// Turns a detection failure into a warning and an empty string, so a machine with no outside route
// still gets its defaults.
std::string DetectLocalAddressOrEmpty(const Context& ctx) {
  const auto logger = log::DefaultLogger();
  auto address = DetectLocalIpAddressUsingExternalIP(ctx, *logger);
  if (!address) {
    logger->Warningfc(ctx, "Could not resolve local address: %v", address.error());
    return "";
  }
  return *address;
}

}  // namespace vantora::app::config
