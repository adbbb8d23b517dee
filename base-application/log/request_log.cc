#include "base-application/log/request_log.h"

#include <cctype>
#include <charconv>

#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/line_writers.h"

namespace vantora::baseapp::log {
namespace {

// A field must not end the line early, draw a forged one, or read as an
// escape it is not; the backslash is doubled so that a client's literal
// "\x0a" stays distinguishable from an escaped line feed.
using vantora::AppendEscaped;

// Upper case first, so that the escapes keep their lower-case "x" and hex.
void AppendUpperEscaped(std::string& out, std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  AppendEscaped(out, upper);
}

void AppendNumber(std::string& out, long long value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// The line's layout: every field a plain %v or %s of a text or a whole
// number, and "|" between them. The writer below appends the fields in that
// layout rather than parsing the format for every line; this check, made
// when compiling, keeps the two the same.
constexpr std::string_view kRequestLineFormat = "%v|%v|%v|%s|%s|%v|%v|%v|%v|%v|%v";
constexpr bool IsPipeSeparated(std::string_view format, int fields) {
  for (int i = 0; i < fields; ++i) {
    if (format.size() < 2 || format[0] != '%' || (format[1] != 'v' && format[1] != 's')) {
      return false;
    }
    format.remove_prefix(2);
    if (i + 1 < fields) {
      if (format.empty() || format[0] != '|') return false;
      format.remove_prefix(1);
    }
  }
  return format.empty();
}
static_assert(IsPipeSeparated(kRequestLineFormat, 11));

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string ClientIPFromPeer(const std::optional<std::string>& peer) {
  if (!peer) return "";
  std::string_view p = *peer;
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (p.starts_with(scheme)) {
      p.remove_prefix(scheme.size());
      const std::size_t colon = p.rfind(':');
      std::string_view host = colon == std::string_view::npos ? p : p.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      const std::size_t zone = host.find('%');
      if (zone != std::string_view::npos) host = host.substr(0, zone);
      return std::string(host);
    }
  }
  return *peer;
}

}  // namespace

std::string GrpcClientIP(const std::optional<GrpcMetadata>& metadata,
                         const std::optional<std::string>& peer) {
  if (metadata) {
    for (const char* key : {"x-forwarded-for", "x-real-ip"}) {
      auto it = metadata->find(key);
      if (it == metadata->end() || it->second.empty()) continue;
      if (IsBlank(it->second.front())) break;
      return it->second.front();
    }
  }
  return ClientIPFromPeer(peer);
}

std::string GrpcLoggableRequest::GetClientIP() const {
  return GrpcClientIP(info_.metadata, info_.peer);
}

std::string_view GrpcLoggableRequest::GetUserAgent() const {
  if (!info_.metadata) return "";
  auto it = info_.metadata->find("user-agent");
  if (it == info_.metadata->end() || it->second.empty()) return "";
  return it->second.front();
}

void AppendRequestLine(std::string& out, const Context& ctx, const LoggableRequest& request) {
  const TimePoint end = request.GetEndTime();
  vantora::log::AppendTimestamp(out, end);
  out += '|';
  if (const std::string* trace_id = ctx.ValueAs<std::string>(opentracing::kTraceIdKey)) {
    AppendEscaped(out, *trace_id);
  }
  out += '|';
  AppendEscaped(out, request.GetClientIP());
  out += '|';
  const std::string user = request.GetUserName();
  AppendEscaped(out, user.empty() ? std::string_view("anonymous") : std::string_view(user));
  out += '|';
  AppendUpperEscaped(out, request.GetMethod());
  out += '|';
  AppendEscaped(out, request.GetPath());
  out += '|';
  AppendNumber(out, request.GetResponseStatusCode());
  out += '|';
  AppendNumber(out, request.GetResponseContentLength());
  out += '|';
  AppendNumber(out, request.GetRequestContentLength());
  out += '|';
  AppendNumber(
      out,
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - request.GetStartTime()).count() /
          1'000'000);
  out += '|';
  AppendEscaped(out, request.GetUserAgent());
}

std::string FormatRequestLine(const Context& ctx, const LoggableRequest& request) {
  std::string line;
  AppendRequestLine(line, ctx, request);
  return line;
}

void LogRequest(const Context& ctx, const vantora::log::InfoLogger& logger,
                const LoggableRequest& request) {
  // One line buffer per thread, reused: the logger only reads the line.
  thread_local std::string line;
  line.clear();
  AppendRequestLine(line, ctx, request);
  logger.LogText(vantora::log::Level::kInfo, ctx, line);
  // A rare long line does not stay with the thread.
  if (line.capacity() > 4096) std::string().swap(line);
}

}  // namespace vantora::baseapp::log
