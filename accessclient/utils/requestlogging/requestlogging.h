// The outgoing-request line written for every REST and gRPC call when a
// request logger is set, and the ids it takes from the call's context.
#ifndef VANTORA_ACCESSCLIENT_UTILS_REQUESTLOGGING_REQUESTLOGGING_H_
#define VANTORA_ACCESSCLIENT_UTILS_REQUESTLOGGING_REQUESTLOGGING_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::utils::requestlogging {

inline constexpr std::string_view kOpenTracingTraceIdKey = "kq.opentracing.traceId";
inline constexpr std::string_view kUberTraceIdKey = "uber-trace-id";

// Nine fields joined by "|": end time (UTC, whole seconds, "Z"), trace id,
// path, method, status, response length, request length, duration in ms,
// tenant id. Note the argument order: request length before response length.
void LogRequestOut(const Context& ctx, const log::InfoLogger& logger,
                   std::chrono::system_clock::time_point end, std::string_view trace_id,
                   std::string_view path, std::string_view method, int status,
                   std::int64_t request_length, std::int64_t response_length,
                   std::int64_t duration_ms, std::string_view tenant_id);

// The line itself, as LogRequestOut writes it.
std::string FormatRequestOutLine(std::chrono::system_clock::time_point end,
                                 std::string_view trace_id, std::string_view path,
                                 std::string_view method, int status, std::int64_t request_length,
                                 std::int64_t response_length, std::int64_t duration_ms,
                                 std::string_view tenant_id);

std::string ExtractTraceIdFromContext(const Context& ctx);
std::string ExtractTenantIdFromContext(const Context& ctx);

// 0 for no error, the gRPC code of a call's error, 2 (UNKNOWN) otherwise.
int ConvertGrpcErrorToStatus(const std::optional<Error>& err);

// Whole milliseconds, the remainder dropped.
template <typename TP>
std::int64_t MeasureDuration(TP start, TP end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

}  // namespace vantora::accessclient::utils::requestlogging

#endif  // VANTORA_ACCESSCLIENT_UTILS_REQUESTLOGGING_REQUESTLOGGING_H_
