#include "base-application/log/request_log.h"

#include <cctype>

#include "base-application/http/router.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/line_writers.h"

namespace vantora::baseapp::log {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not
// one (a stray continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF or cut short).
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// A field must not end the line early, draw a forged one, or read as an
// escape it is not: control characters and bytes that are not UTF-8 are
// written as \xHH, and the backslash itself as \\, so that a client's
// literal "\x0a" stays distinguishable from an escaped line feed.
std::string EscapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t n = Utf8SequenceLength(text);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      escape(c);
      text.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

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

std::string HttpLoggableRequest::GetClientIP() const { return ctx_.ClientIP(); }
std::string HttpLoggableRequest::GetMethod() const { return ctx_.Method(); }
std::string HttpLoggableRequest::GetPath() const { return ctx_.Request().path; }
std::int64_t HttpLoggableRequest::GetRequestContentLength() const {
  return ctx_.RequestContentLength();
}
std::int64_t HttpLoggableRequest::GetResponseContentLength() const {
  return ctx_.Writer().Size();
}
int HttpLoggableRequest::GetResponseStatusCode() const { return ctx_.Writer().Status(); }
std::string HttpLoggableRequest::GetUserAgent() const { return ctx_.GetHeader("User-Agent"); }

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

std::string GrpcLoggableRequest::GetUserAgent() const {
  if (!info_.metadata) return "";
  auto it = info_.metadata->find("user-agent");
  if (it == info_.metadata->end() || it->second.empty()) return "";
  return it->second.front();
}

std::string FormatRequestLine(const Context& ctx, const LoggableRequest& request) {
  std::string end_time;
  vantora::log::AppendTimestamp(end_time, request.GetEndTime());
  const std::string trace_id = opentracing::ExtractTraceId(ctx);
  std::string user = request.GetUserName();
  if (user.empty()) user = "anonymous";
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            request.GetEndTime() - request.GetStartTime())
                            .count() /
                        1'000'000;
  return Format("%v|%v|%v|%s|%s|%v|%v|%v|%v|%v|%v", end_time, EscapeField(trace_id),
                EscapeField(request.GetClientIP()), EscapeField(user),
                EscapeField(ToUpper(request.GetMethod())), EscapeField(request.GetPath()),
                request.GetResponseStatusCode(), request.GetResponseContentLength(),
                request.GetRequestContentLength(), static_cast<long long>(duration),
                EscapeField(request.GetUserAgent()));
}

void LogRequest(const Context& ctx, const vantora::log::InfoLogger& logger,
                const LoggableRequest& request) {
  logger.Log(vantora::log::Level::kInfo, ctx, FormatRequestLine(ctx, request));
}

}  // namespace vantora::baseapp::log
