// The lines of a multi-tenant archive, as the splitter hands them to the
// tenant parsers: each line of the input through the JSON, the pipe-separated
// and the open-metrics parser. Properties: what a parser gives to write lies
// within the line it was given, and a tenant id (trimmed, then cut at the
// first ",") neither begins with white space nor holds a ",".
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/logger.h"
#include "fuzz/targets.h"
#include "internal/app/features/logsplitting/log_parser/log_parser.h"

namespace vantora::fuzz {
namespace {

namespace lp = app::logsplitting::log_parser;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string FuzzLogLines(std::string_view input) {
  static const auto* parsers = new std::vector<std::pair<const char*, lp::LogParserPtr>>{
      {"json", lp::NewJsonParser(log::NilLogger())},
      {"standard", lp::NewStandardLogParser(log::NilLogger())},
      {"open-metrics", lp::NewOpenMetricParser(log::NilLogger())}};
  const Context ctx = Context::Background();
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    // A copy of its own, so that AddressSanitizer sees any read beyond it.
    const std::string line(input.substr(start, end - start));
    for (const auto& [name, parser] : *parsers) {
      auto parsed = parser->ParseLogLine(ctx, line);
      if (!parsed) continue;
      const std::string_view out = parsed->output;
      if (!out.empty() &&
          (out.data() < line.data() || out.data() + out.size() > line.data() + line.size())) {
        return Format("%s parser: output outside the line %q", name, line);
      }
      const std::string& tenant = parsed->tenant_id;
      if (!tenant.empty() && (IsSpace(tenant.front()) || tenant.find(',') != std::string::npos)) {
        return Format("%s parser: tenant id %q of %q is not clean", name, tenant, line);
      }
    }
    start = end + 1;
  }
  return "";
}

}  // namespace vantora::fuzz
