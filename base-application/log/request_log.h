// The request log line: one line per answered request in the request log.
#ifndef VANTORA_BASE_APPLICATION_LOG_REQUEST_LOG_H_
#define VANTORA_BASE_APPLICATION_LOG_REQUEST_LOG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/log/logger.h"

namespace vantora::baseapp::log {

using TimePoint = std::chrono::system_clock::time_point;

class LoggableRequest {
 public:
  virtual ~LoggableRequest() = default;
  virtual std::string GetClientIP() const = 0;
  virtual TimePoint GetEndTime() const = 0;
  virtual std::string GetMethod() const = 0;
  // Views into the request, which outlives the line's writing.
  virtual std::string_view GetPath() const = 0;
  virtual std::int64_t GetRequestContentLength() const = 0;
  virtual std::int64_t GetResponseContentLength() const = 0;
  virtual int GetResponseStatusCode() const = 0;
  virtual TimePoint GetStartTime() const = 0;
  virtual std::string_view GetUserAgent() const = 0;
  virtual std::string GetUserName() const = 0;
};

// Incoming gRPC metadata: lower-case key to values.
using GrpcMetadata = std::map<std::string, std::vector<std::string>>;

// What a gRPC call leaves for its request line. `peer` is the transport's
// peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000", "unix:/path").
struct GrpcCallInfo {
  std::optional<std::string> full_method;  // absent without server information
  std::string username;
  std::optional<std::string> peer;
  std::optional<GrpcMetadata> metadata;
  TimePoint start;
  TimePoint end;
  // The gRPC status code of the handler's error: 0 without an error, 2 for
  // an error that carries no gRPC status.
  int status_code = 0;
};

class GrpcLoggableRequest : public LoggableRequest {
 public:
  GrpcLoggableRequest(GrpcCallInfo info, bool stream) : info_(std::move(info)), stream_(stream) {}

  std::string GetClientIP() const override;
  TimePoint GetEndTime() const override { return info_.end; }
  std::string GetMethod() const override { return stream_ ? "--CST" : "--UNA"; }
  std::string_view GetPath() const override {
    return info_.full_method ? std::string_view(*info_.full_method) : std::string_view();
  }
  std::int64_t GetRequestContentLength() const override { return -1; }
  std::int64_t GetResponseContentLength() const override { return -1; }
  int GetResponseStatusCode() const override { return info_.status_code; }
  TimePoint GetStartTime() const override { return info_.start; }
  std::string_view GetUserAgent() const override;
  std::string GetUserName() const override { return info_.username; }

 private:
  GrpcCallInfo info_;
  bool stream_;
};

// The client IP of a gRPC call: "x-forwarded-for", else "x-real-ip" (the
// first value, whole), else the peer's IP.
std::string GrpcClientIP(const std::optional<GrpcMetadata>& metadata,
                         const std::optional<std::string>& peer);

// Writes the request line at info level through `logger`.
void LogRequest(const Context& ctx, const vantora::log::InfoLogger& logger,
                const LoggableRequest& request);
// The line itself, "%v|%v|%v|%s|%s|%v|%v|%v|%v|%v|%v". Control characters and
// bytes that are not UTF-8 are written as \xHH and the backslash as \\, so
// that no request can split or forge a line or fake an escape.
std::string FormatRequestLine(const Context& ctx, const LoggableRequest& request);
// The same, appended to `out`.
void AppendRequestLine(std::string& out, const Context& ctx, const LoggableRequest& request);

}  // namespace vantora::baseapp::log

#endif  // VANTORA_BASE_APPLICATION_LOG_REQUEST_LOG_H_
