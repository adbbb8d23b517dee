// Line parsers that tell, for every line of a multi-tenant archive, which
// tenant the line belongs to and what to write into that tenant's file: JSON
// lines, pipe-separated lines led by the tenant, and open-metrics text lines
// that carry the tenant as a label.
#ifndef VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_LOG_PARSER_LOG_PARSER_H_
#define VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_LOG_PARSER_LOG_PARSER_H_

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "internal/app/features/logsplitting/dto/file_details.h"

namespace vantora::app::logsplitting::log_parser {

// JSON member paths that may hold the tenant id, tried in this order; a "."
// steps into a nested object.
inline constexpr std::array<std::string_view, 5> kJsonTenantIdKeys = {
    "app.tenant_id", "app.tenantId", "request.tenantid", "request_X-Zorvex-Tenant-Id", "tenantId"};
// Label names of an open-metrics line that may hold the tenant id.
inline constexpr std::array<std::string_view, 1> kOpenMetricTenantIdKeys = {"__tenant_id"};

// The tenant of a line and the text to write for it. An empty tenant id
// means the line belongs to no tenant and is dropped. `output` points into
// the parsed line.
struct ParsedLine {
  std::string tenant_id;
  std::string_view output;
};

class LogParser {
 public:
  virtual ~LogParser() = default;
  // An error means the file cannot be parsed at all. Parsers keep no state
  // between lines and may be used by several jobs at once.
  virtual Result<ParsedLine> ParseLogLine(const Context& ctx, std::string_view line) const = 0;
};

using LogParserPtr = std::shared_ptr<const LogParser>;

LogParserPtr NewJsonParser(std::shared_ptr<const log::Logger> logger);
LogParserPtr NewStandardLogParser(std::shared_ptr<const log::Logger> logger);
LogParserPtr NewOpenMetricParser(std::shared_ptr<const log::Logger> logger);

// "usage" archives: open-metrics; "log" archives with the log format
// exactly "standard": pipe-separated; anything else: JSON. Never fails.
Result<LogParserPtr> GetLogParser(const dto::FileDetails& details, std::string_view log_format,
                                  std::shared_ptr<const log::Logger> logger);

// White space trimmed from both ends, then cut at the first ",".
std::string CleanTenantId(std::string_view value);

}  // namespace vantora::app::logsplitting::log_parser

#endif  // VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_LOG_PARSER_LOG_PARSER_H_
