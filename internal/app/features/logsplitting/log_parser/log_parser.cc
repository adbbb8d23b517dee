/*
 * Finds the tenant of one archive line and the text to write for it, in three line formats.
 * GetLogParser picks the parser from the file type and log format; the parser locates the raw
 * tenant value and passes it through CleanTenantId. A line without a tenant yields an empty tenant
 * id, and only the JSON parser returns errors. The output is a view into the caller's line, so
 * that line must outlive the result.
 */
#include "internal/app/features/logsplitting/log_parser/log_parser.h"

#include <simdjson.h>

#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/utf8.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::app::logsplitting::log_parser {
namespace {

// The six characters of isspace in the C locale, without depending on the current locale or on
// char being non-negative.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void LogTenantAbsent(const log::Logger& logger, const Context& ctx, std::string_view line) {
  logger.Debugfc(ctx, "Tenant Id absent in line: %s", line);
}

// A copy of `text` with every byte that is not part of valid UTF-8 replaced
// by U+FFFD, as JSON decoders that accept such lines do.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  // A replaced single byte becomes three, growing the text by two, so the 16 spare bytes cover
  // eight of them before the string reallocates.
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = DecodeUtf8(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The loop ends only because an invalid sequence also reports a length of at least one.
    i += c.len;
  }
  return out;
}

// The value of the last member named `key`: a duplicated member counts as
// it was last written.
bool FindMember(simdjson::dom::element element, std::string_view key, simdjson::dom::element& out) {
  simdjson::dom::object object;
  // Stepping into a string, number or null fails here, so "app.tenant_id" is simply not found when
  // "app" is a string.
  if (element.get_object().get(object) != simdjson::SUCCESS) return false;
  bool found = false;
  for (auto field : object) {
    if (field.key == key) {
      // No early return, so that a later duplicate overwrites this one. Without a match `out`
      // keeps its old value.
      out = field.value;
      found = true;
    }
  }
  return found;
}

class JsonParser : public LogParser {
 public:
  explicit JsonParser(std::shared_ptr<const log::Logger> logger) : logger_(std::move(logger)) {}

  Result<ParsedLine> ParseLogLine(const Context& ctx, std::string_view line) const override {
    // One parser per thread: its buffers are reused from line to line.
    thread_local simdjson::dom::parser parser;
    thread_local std::string padded;
    simdjson::dom::element root;
    auto parse = [&](std::string_view text) {
      padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
      padded.assign(text);
      // simdjson needs SIMDJSON_PADDING readable bytes past the text. The false argument tells it
      // not to make its own padded copy, so the reserve above must come first.
      return parser.parse(padded.data(), padded.size(), false).get(root);
    };
    simdjson::error_code err = parse(line);
    // The repaired copy serves only to find the tenant; the output remains the original line with
    // its original bytes.
    if (err == simdjson::UTF8_ERROR) err = parse(ReplaceInvalidUtf8(line));
    if (err != simdjson::SUCCESS) {
      return std::unexpected(Errorf("failed to unmarshal JSON: %v", simdjson::error_message(err)));
    }
    // Valid JSON such as 42 or [1,2] is an error too, not a line without a tenant.
    if (!root.is_object()) {
      return std::unexpected(
          Errorf("failed to unmarshal JSON: %v", "the line is not a JSON object"));
    }
    // `path` is a copy of the view, so shortening it below leaves the key table unchanged.
    for (std::string_view path : kJsonTenantIdKeys) {
      simdjson::dom::element value = root;
      bool ok = true;
      while (ok) {
        const auto dot = path.find('.');
        // For "app.tenant_id" the first round looks up "app" and the second "tenant_id". Without a
        // dot, substr takes the whole rest. `value` can be both input and output because
        // FindMember takes its element by value.
        ok = FindMember(value, path.substr(0, dot), value);
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
      }
      std::string_view text;
      // A member that is not a string, such as 7 or null, does not end the search: the next path
      // is tried.
      if (ok && value.get_string().get(text) == simdjson::SUCCESS) {
        // CleanTenantId copies the text, which lies in the parser's buffers and is lost at the
        // next parse on this thread.
        return ParsedLine{CleanTenantId(text), line};
      }
    }
    LogTenantAbsent(*logger_, ctx, line);
    return ParsedLine{"", line};
  }

 private:
  std::shared_ptr<const log::Logger> logger_;
};

class StandardLogParser : public LogParser {
 public:
  explicit StandardLogParser(std::shared_ptr<const log::Logger> logger)
      : logger_(std::move(logger)) {}

  Result<ParsedLine> ParseLogLine(const Context& ctx, std::string_view line) const override {
    // "|<tenant>|<rest>": a leading "|", a non-empty field, a "|".
    const auto second =
        line.size() > 2 && line[0] == '|' ? line.find('|', 1) : std::string_view::npos;
    // A second "|" at index 1 means an empty tenant field, as in "||x".
    if (second == std::string_view::npos || second == 1) {
      LogTenantAbsent(*logger_, ctx, line);
      return ParsedLine{};
    }
    // In "|t1|x" the second "|" is at 3: the tenant is the 2 characters from index 1 and the
    // output starts at 4. For "|t1|" that start equals the size, which substr allows, and the
    // output is empty.
    return ParsedLine{CleanTenantId(line.substr(1, second - 1)), line.substr(second + 1)};
  }

 private:
  std::shared_ptr<const log::Logger> logger_;
};

class OpenMetricParser : public LogParser {
 public:
  explicit OpenMetricParser(std::shared_ptr<const log::Logger> logger)
      : logger_(std::move(logger)) {}

  Result<ParsedLine> ParseLogLine(const Context& ctx, std::string_view line) const override {
    // Comment lines are expected to have no tenant, so they are dropped before anything is logged.
    if (line.starts_with('#')) return ParsedLine{};
    std::size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    std::size_t next = end;
    while (next < line.size() && IsSpace(line[next])) ++next;
    if (end == start || next == line.size()) {  // fewer than two fields
      LogTenantAbsent(*logger_, ctx, line);
      return ParsedLine{};
    }
    // Only the text up to the first white space is searched, so a tenant label after a label value
    // with a space in it is not found.
    const std::string_view first = line.substr(start, end - start);
    for (std::string_view key : kOpenMetricTenantIdKeys) {
      // An occurrence not followed by =" or with an empty or unclosed value is passed over, and
      // the search resumes one character on.
      for (auto at = first.find(key); at != std::string_view::npos; at = first.find(key, at + 1)) {
        if (!first.substr(at + key.size()).starts_with("=\"")) continue;
        const auto value_start = at + key.size() + 2;
        const auto quote = first.find('"', value_start);
        if (quote != std::string_view::npos && quote > value_start) {
          return ParsedLine{CleanTenantId(first.substr(value_start, quote - value_start)), line};
        }
      }
    }
    LogTenantAbsent(*logger_, ctx, line);
    return ParsedLine{};
  }

 private:
  std::shared_ptr<const log::Logger> logger_;
};

// The parsers use their logger without a null check, so each factory passes it through here.
std::shared_ptr<const log::Logger> OrNil(std::shared_ptr<const log::Logger> logger) {
  return logger ? std::move(logger) : log::NilLogger();
}

}  // namespace

std::string CleanTenantId(std::string_view value) {
  std::string trimmed(strutil::TrimSpace(value));
  // The cut comes after the trim, so a space before the comma stays: " t1 , t2" becomes "t1 , t2",
  // the comma is at 3, and "t1 " remains. A leading comma leaves an empty id, which means no
  // tenant.
  const auto comma = trimmed.find(',');
  if (comma != std::string::npos) trimmed.resize(comma);
  return trimmed;
}

LogParserPtr NewJsonParser(std::shared_ptr<const log::Logger> logger) {
  return std::make_shared<JsonParser>(OrNil(std::move(logger)));
}

LogParserPtr NewStandardLogParser(std::shared_ptr<const log::Logger> logger) {
  return std::make_shared<StandardLogParser>(OrNil(std::move(logger)));
}

LogParserPtr NewOpenMetricParser(std::shared_ptr<const log::Logger> logger) {
  return std::make_shared<OpenMetricParser>(OrNil(std::move(logger)));
}

Result<LogParserPtr> GetLogParser(const dto::FileDetails& details, std::string_view log_format,
                                  std::shared_ptr<const log::Logger> logger) {
  // The file type is compared first: a usage archive gets the open-metrics parser whatever the log
  // format.
  if (details.log_file_type == dto::kLogFileTypeUsage) {
    return NewOpenMetricParser(std::move(logger));
  }
  if (details.log_file_type == dto::kLogFileTypeLog && log_format == "standard") {
    return NewStandardLogParser(std::move(logger));
  }
  return NewJsonParser(std::move(logger));
}

}  // namespace vantora::app::logsplitting::log_parser
