/*
 * Builds and writes the one-line record of an outgoing call, and supplies the values that go into
 * it. Trace and tenant ids are read from the call's context, and an optional gRPC error becomes a
 * number. Nothing is kept between calls, so each line depends on its arguments alone.
 */
#include "accessclient/utils/requestlogging/requestlogging.h"

#include "commons/pkg/core/format.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/opentelemetry/opentelemetry.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "contracts/connection.h"

namespace vantora::accessclient::utils::requestlogging {

std::string FormatRequestOutLine(std::chrono::system_clock::time_point end,
                                 std::string_view trace_id, std::string_view path,
                                 std::string_view method, int status, std::int64_t request_length,
                                 std::int64_t response_length, std::int64_t duration_ms,
                                 std::string_view tenant_id) {
  const std::string when = timeutil::FormatTime(end, timeutil::kRFC3339, timeutil::Zone::kUtc);
  // The two lengths swap places here: request_length 0 and response_length 12 after status 0 print
  // as "0|12|0".
  return Format("%s|%s|%s|%s|%d|%d|%d|%d|%s", when, trace_id, path, method, status, response_length,
                request_length, duration_ms, tenant_id);
}

void LogRequestOut(const Context& ctx, const log::InfoLogger& logger,
                   std::chrono::system_clock::time_point end, std::string_view trace_id,
                   std::string_view path, std::string_view method, int status,
                   std::int64_t request_length, std::int64_t response_length,
                   std::int64_t duration_ms, std::string_view tenant_id) {
  // Checked first, so a disabled level costs no formatting.
  if (!logger.ShouldLog(log::Level::kInfo, ctx)) return;
  // The line goes in as an argument to "%s", so a percent sign in a path is not read as a
  // directive.
  logger.Infofc(ctx, "%s",
                FormatRequestOutLine(end, trace_id, path, method, status, request_length,
                                     response_length, duration_ms, tenant_id));
}

std::string ExtractTraceIdFromContext(const Context& ctx) {
  // Order is precedence, and an empty value counts as absent, so the next key is tried.
  for (std::string_view key : {kOpenTracingTraceIdKey, kUberTraceIdKey}) {
    if (const std::string* v = ctx.ValueAs<std::string>(key); v != nullptr && !v->empty()) {
      return *v;
    }
  }
  // Last resort: the second of the returned pair is the trace id.
  return opentelemetry::ExtractSpanAndTraceId(ctx).second;
}

std::string ExtractTenantIdFromContext(const Context& ctx) {
  return multitenant::TenantIdFromContext(ctx).String();
}

int ConvertGrpcErrorToStatus(const std::optional<Error>& err) {
  if (!err) return 0;
  return static_cast<int>(contracts::StatusCode(*err));
}

}  // namespace vantora::accessclient::utils::requestlogging
