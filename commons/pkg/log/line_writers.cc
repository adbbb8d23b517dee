/*
 * Turns a log event into one line of padded text columns, the bare message or JSON, and hands that
 * line to an output in a single write. The factories at the end wrap private writer classes, which
 * build their lines in a buffer shared by all writers of a thread. Text writers drop output
 * failures, while the JSON writers return them. A fan-out writer runs its members one after
 * another, so each has finished with the shared buffer before the next one clears it.
 */
#include "commons/pkg/log/line_writers.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "commons/pkg/core/escape.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/utf8.h"
#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::log {
namespace {

// One line buffer per thread takes the place of a shared pool: a writer
// builds its whole line before handing it on, and never nests.
std::string& LineBuffer() {
  // The returned reference stays good for the life of the thread, but the next call on that thread
  // wipes the contents, so a line must be handed on before another one is begun.
  thread_local std::string buffer;
  // One huge line would otherwise pin its memory for the rest of the thread's life. clear() keeps
  // the capacity, so the swap with an empty string is what gives it back, on the first line after
  // the huge one.
  if (buffer.capacity() > 64 * 1024) {
    std::string().swap(buffer);
  }
  buffer.clear();
  if (buffer.capacity() < 100) buffer.reserve(100);
  return buffer;
}

// Column widths and the first letter read code points by their shape
// only: a byte that does not start a complete sequence counts as one code
// point of its own.
Utf8Char CodePointAt(std::string_view s, std::size_t i) {
  return DecodeUtf8(s, i, Utf8Check::kShape);
}

char32_t ToUpper(char32_t c) {
  // ASCII is settled here, so lines that start with a plain letter never need the locale.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  // Made once and kept for the whole process. A locale of its own keeps the result independent of
  // whatever setlocale has chosen for the program.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without the locale, letters beyond ASCII stay as they are and the line is still written.
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

// Appends `s` cut to `cut` code points (when cut >= 0) and padded with blanks
// to `pad` code points.
void AppendFixed(std::string& out, std::string_view s, int pad, int cut) {
  // With pad and cut both 30, "bootstrap.go:120" has 16 code points and gets 14 blanks, while a
  // name of 49 loses its last 19. A negative cut keeps the text whole, however far it runs past
  // pad.
  int count = 0;
  std::size_t i = 0;
  while (i < s.size() && (cut < 0 || count < cut)) {
    // Moves by whole sequences, so a cut never splits a character; i is a byte offset and count a
    // number of code points.
    i += CodePointAt(s, i).len;
    ++count;
  }
  out.append(s.data(), i);
  for (; count < pad; ++count) out += ' ';
}

void AppendBracketed(std::string& out, std::string_view s, int pad, int cut) {
  out += '[';
  AppendFixed(out, s, pad, cut);
  out += ']';
}

// A path that ends in "/" gives an empty view, and one without a slash comes back whole.
std::string_view LastPathElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view UpperLevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
    case Level::kPanic:
      return "PANIC";
    case Level::kDisabled:
      return "DISABLED";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The level's own colour beats the one passed in. Levels not named here, such as debug and fatal,
// keep the passed colour, which may be empty.
std::string_view LevelColor(std::string_view level, std::string_view color) {
  if (level == "info") return "34m";
  if (level == "warn") return "31m";
  if (level == "error" || level == "panic") return "31;1m";
  return color;
}

void AppendColorized(std::string& out, std::string_view text, std::string_view color,
                     std::string_view level, bool no_color) {
  // A colour is the tail of an ANSI sequence with its closing "m": "34m" around "x" gives ESC[34m,
  // x, ESC[0m.
  color = LevelColor(level, color);
  if (no_color || color.empty()) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += color;
  out += text;
  out += "\x1b[0m";
}

// Level names of up to five letters, padded, in upper case.
void AppendLevelColumn(std::string& out, Level level) {
  out += '[';
  // The cut matters for DISABLED alone, which shows as DISAB and keeps the later columns in line.
  AppendFixed(out, UpperLevelName(level), 5, 5);
  out += ']';
}

// Go's JSON string encoding with HTML escaping.
void AppendJsonString(std::string& out, std::string_view s) {
  AppendEscapedText(out, s, kJsonString);
}

void AppendJsonMember(std::string& out, std::string_view name, std::string_view value,
                      bool& first) {
  // The caller sets first to true when it opens an object; it is cleared here, so every later
  // member gets its comma.
  if (!first) out += ',';
  first = false;
  AppendJsonString(out, name);
  out += ':';
  AppendJsonString(out, value);
}

// The "kqtext" and message-only lines.
class FormattedLogWriter : public EventWriter {
 public:
  FormattedLogWriter(OutputPtr out, bool message_only, bool color, std::string product_name_color,
                     bool multi_tenant)
      : out_(std::move(out)),
        message_only_(message_only),
        color_(color),
        product_name_color_(std::move(product_name_color)),
        multi_tenant_(multi_tenant) {}

  Status Write(const Event& event) override {
    std::string& line = LineBuffer();
    if (message_only_) {
      // An empty message still yields a line, made of the line feed alone.
      line += event.message;
    } else {
      WriteColumns(event, line);
      WriteFields(event, line);
    }
    line += '\n';
    // A lost line is not the caller's concern: it has no way to react.
    (void)out_->Write(line);
    return OkStatus();
  }

  bool WritesWithoutWaiting() const override { return out_->WritesWithoutWaiting(); }
  bool MessageOnly() const override { return message_only_; }

 private:
  // Every column ends with one blank, the last one too. The message follows directly, and
  // WriteFields brings a blank of its own, so a line with fields but no message has two in a row.
  void WriteColumns(const Event& event, std::string& line) const {
    AppendTimestamp(line, event.time);
    line += ' ';

    if (color_) {
      // Built apart from the line because the escape sequences have to enclose the brackets as
      // well. The name is neither padded nor cut, so this column is as wide as the name.
      std::string column = "[";
      column += event.application.value_or("");
      column += ']';
      AppendColorized(line, column, product_name_color_, "", false);
    } else {
      line += '[';
      line += event.application.value_or("");
      line += ']';
    }
    line += ' ';

    if (color_) {
      // Panic shows as error on the console, in error's colour.
      Level shown = event.level == Level::kPanic ? Level::kError : event.level;
      std::string column;
      AppendLevelColumn(column, shown);
      // The empty colour leaves levels without a colour of their own plain.
      AppendColorized(line, column, "", NamedLevelName(shown), false);
    } else {
      AppendLevelColumn(line, event.level);
    }
    line += ' ';

    // Padded but never cut: a 32-character id widens the line rather than losing its end.
    AppendBracketed(line, event.trace_id.value_or(""), 16, -1);
    line += ' ';

    if (event.caller.has_value()) {
      AppendBracketed(line, LastPathElement(*event.caller), 30, 30);
    } else {
      AppendBracketed(line, ".", 30, 30);
    }
    line += ' ';

    AppendBracketed(line, event.thread_id.value_or(""), 20, 20);
    line += ' ';

    // An empty tenant id still gets a blank column; only an absent one leaves the column out.
    if (multi_tenant_ && event.tenant_id.has_value()) {
      AppendBracketed(line, *event.tenant_id, 16, 16);
      line += ' ';
    }

    if (!event.message.empty()) {
      line += "- ";
      // Safe to read at offset 0 only because the message is known not to be empty.
      const Utf8Char first = CodePointAt(event.message, 0);
      if (!first.valid) {
        line += event.message[0];
      } else {
        // Appended rather than changed in place, since the upper-case form may take a different
        // number of bytes. The rest of the message then starts after the bytes read, not after
        // those written.
        AppendUtf8(line, ToUpper(first.cp));
      }
      line.append(event.message.substr(first.len));
    }
  }

  static void WriteFields(const Event& event, std::string& line) {
    std::array<EventField, 3> known;
    std::size_t count = 0;
    if (event.logger) known[count++] = {"logger", *event.logger};
    if (event.span_id) known[count++] = {"spanId", *event.span_id};
    if (event.span_trace_id) known[count++] = {"spanTraceId", *event.span_trace_id};
    // Leaves before the separating blank is added, so a line without fields ends right after its
    // message.
    if (count == 0 && event.fields.empty()) return;

    // The known fields are in byte order already; only further fields need
    // the sort (and "error" goes first).
    std::vector<EventField> sorted;
    // The span looks at the array on the stack, so the usual line with known fields only needs
    // neither a vector nor a sort. Both stores live until the end of this method, as the span
    // requires.
    std::span<const EventField> fields(known.data(), count);
    if (!event.fields.empty()) {
      sorted.assign(known.begin(), known.begin() + count);
      sorted.insert(sorted.end(), event.fields.begin(), event.fields.end());
      std::sort(sorted.begin(), sorted.end(),
                [](const EventField& a, const EventField& b) { return a.name < b.name; });
      auto error = std::find_if(sorted.begin(), sorted.end(),
                                [](const EventField& f) { return f.name == "error"; });
      // Moves "error" to the front and shifts those before it by one place: alpha, error, logger
      // becomes error, alpha, logger.
      if (error != sorted.end()) std::rotate(sorted.begin(), error, error + 1);
      fields = sorted;
    }

    line += ' ';
    bool first = true;
    for (const EventField& f : fields) {
      if (!first) line += ' ';
      first = false;
      // These two show their value alone, as in [bootstrap]; the others show name and value, as in
      // [spanId][00f0].
      if (f.name != "application" && f.name != "logger") {
        line += '[';
        line += f.name;
        line += ']';
      }
      line += '[';
      line += f.value;
      line += ']';
    }
  }

  OutputPtr out_;
  bool message_only_;
  bool color_;
  std::string product_name_color_;
  bool multi_tenant_;
};

// "bootstrap.go:120" -> class "bootstrap.go": every ":" followed by digits
// goes.
std::string RemoveDigits(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A colon without a digit behind it is kept: "a:b:12c" becomes "a:bc".
    if (s[i] == ':' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// "bootstrap.go:120" -> line "120": every run of non-digits that ends in ":"
// goes (a run's last ":" ends it, as a greedy match would).
std::string RemoveNonDigits(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] >= '0' && s[i] <= '9') {
      out += s[i++];
      continue;
    }
    // Starts on a non-digit, so the run holds at least one character and the outer loop moves on.
    std::size_t end = i;
    while (end < s.size() && !(s[end] >= '0' && s[end] <= '9')) ++end;
    std::string_view run = s.substr(i, end - i);
    std::size_t colon = run.rfind(':');
    // A run without a colon is kept whole, which is how the "." that stands for a missing caller
    // comes through unchanged.
    if (colon != std::string_view::npos) run.remove_prefix(colon + 1);
    out += run;
    i = end;
  }
  return out;
}

class JsonLogWriter : public EventWriter {
 public:
  JsonLogWriter(OutputPtr out, std::string log_name)
      : out_(std::move(out)), log_name_(std::move(log_name)) {}

  // Absent fields are written as empty strings, so each line carries the same eleven members in
  // the same order, whatever the event holds.
  Status Write(const Event& event) override {
    std::string& line = LineBuffer();
    line += "{\"log_name\":";
    AppendJsonString(line, log_name_);
    line += ",\"app\":{";
    bool first = true;
    std::string time;
    AppendTimestamp(time, event.time);
    AppendJsonMember(line, "datetime", time, first);
    AppendJsonMember(line, "service", event.application.value_or(""), first);
    AppendJsonMember(line, "loglevel", UpperLevelName(event.level), first);
    AppendJsonMember(line, "span.id", event.span_id.value_or(""), first);
    // The two trace members come from different fields: "trace.id" is the span's trace id,
    // "traceid" the event's own trace id.
    AppendJsonMember(line, "trace.id", event.span_trace_id.value_or(""), first);
    AppendJsonMember(line, "traceid", event.trace_id.value_or(""), first);
    std::string_view caller = LastPathElement(event.caller.value_or(""));
    // Covers an absent caller and a path that ends in "/"; "class" and "line" both become "."
    // then.
    if (caller.empty()) caller = ".";
    AppendJsonMember(line, "class", RemoveDigits(caller), first);
    AppendJsonMember(line, "line", RemoveNonDigits(caller), first);
    AppendJsonMember(line, "thread", event.thread_id.value_or(""), first);
    AppendJsonMember(line, "tenantid", event.tenant_id.value_or(""), first);
    AppendJsonMember(line, "message", event.message, first);
    line += "}}\n";
    return out_->Write(line);
  }

  bool WritesWithoutWaiting() const override { return out_->WritesWithoutWaiting(); }

 private:
  OutputPtr out_;
  std::string log_name_;
};

// Field names by position of a pipe-separated request line, and which of them
// go into the request and the response objects.
struct RequestLineTable {
  // AppendObject looks names up without a range check, so every position in the two lists below
  // must be smaller than the number of names. The order of a list is the order of the members in
  // the JSON object.
  std::vector<std::string_view> names;
  std::vector<std::size_t> request;
  std::vector<std::size_t> response;
  // The fewest parts a line may have. It is below the number of names where the last ones are
  // optional: 11 of 13 for incoming requests.
  std::size_t min_keys;
};

const RequestLineTable& IncomingTable() {
  // Never freed, so the reference a writer keeps stays valid until the process ends.
  static const auto* table = new RequestLineTable{
      {"datetime", "traceid", "client", "user", "method", "path", "status", "resLength",
       "reqLength", "duration", "useragent", "span.id", "trace.id"},
      {1, 2, 3, 4, 5, 8, 10, 11, 12},
      {0, 7, 6, 9},
      11};
  return *table;
}

const RequestLineTable& OutgoingTable() {
  // All eight parts are required. A ninth part has no position in either list and is passed over;
  // the tenant member is taken from the event instead.
  static const auto* table = new RequestLineTable{
      {"datetime", "traceid", "path", "method", "status", "resLength", "reqLength", "duration"},
      {1, 2, 3, 6},
      {0, 4, 5, 7},
      8};
  return *table;
}

// Splits the message at each "|" and sorts the parts by position into a request and a response
// object, as its table says. Values are written as JSON strings, numbers included.
class JsonReqLogWriter : public EventWriter {
 public:
  JsonReqLogWriter(OutputPtr out, std::string log_name, const RequestLineTable& table)
      : out_(std::move(out)), log_name_(std::move(log_name)), table_(table) {}

  Status Write(const Event& event) override {
    // This check and the one on the number of parts come before the line is begun, so a refused
    // message writes nothing at all.
    if (event.message.empty()) {
      return std::unexpected(Error("request message not in expected format, expected string"));
    }
    std::vector<std::string_view> parts;
    std::string_view rest = event.message;
    while (true) {
      std::size_t bar = rest.find('|');
      // Without a further bar this takes all that remains, so n bars give n + 1 parts and "a||b"
      // gives "a", "" and "b". The parts are views into the message and serve only during this
      // call.
      parts.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (parts.size() < table_.min_keys) {
      return std::unexpected(
          Errorf("request message not in expected format, parts length is not at least %d",
                 table_.min_keys));
    }

    std::string& line = LineBuffer();
    line += "{\"log_name\":";
    AppendJsonString(line, log_name_);
    line += ",\"request\":{";
    bool first = true;
    AppendObject(line, parts, table_.request, first);
    // An empty tenant id is written as an empty string; an absent one leaves the member out.
    if (event.tenant_id.has_value()) AppendJsonMember(line, "tenantid", *event.tenant_id, first);
    line += "},\"response\":{";
    // The response is a new object, so its first member must not get a comma.
    first = true;
    AppendObject(line, parts, table_.response, first);
    line += "}}\n";
    return out_->Write(line);
  }

  bool WritesWithoutWaiting() const override { return out_->WritesWithoutWaiting(); }

 private:
  void AppendObject(std::string& line, const std::vector<std::string_view>& parts,
                    const std::vector<std::size_t>& positions, bool& first) const {
    for (std::size_t pos : positions) {
      // Skips optional parts the line does not have: an incoming line of 12 parts gets "span.id"
      // but no "trace.id".
      if (pos >= parts.size()) continue;
      std::string_view name = table_.names[pos];
      // One name serves both lengths without a clash because the tables put reqLength in the
      // request and resLength in the response.
      if (name == "reqLength" || name == "resLength") name = "length";
      AppendJsonMember(line, name, parts[pos], first);
    }
  }

  OutputPtr out_;
  std::string log_name_;
  // Not owned: the table has to outlive the writer, as the two static tables do.
  const RequestLineTable& table_;
};

class FanOutWriter : public EventWriter {
 public:
  explicit FanOutWriter(std::vector<EventWriterPtr> writers) : writers_(std::move(writers)) {}

  Status Write(const Event& event) override {
    for (const auto& w : writers_) {
      // Members before the failing one have already written their lines, and nothing takes those
      // back.
      if (Status s = w->Write(event); !s) return s;
    }
    return OkStatus();
  }

  // One member that may wait is enough for false. With no members the answer is true, as no write
  // takes place.
  bool WritesWithoutWaiting() const override {
    for (const auto& w : writers_) {
      if (!w->WritesWithoutWaiting()) return false;
    }
    return true;
  }
  bool MessageOnly() const override {
    for (const auto& w : writers_) {
      if (!w->MessageOnly()) return false;
    }
    return true;
  }

  const std::vector<EventWriterPtr>& writers() const { return writers_; }

 private:
  std::vector<EventWriterPtr> writers_;
};

}  // namespace

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  timeutil::AppendTime(out, t, timeutil::kUtcMillis, timeutil::Zone::kUtc);
}

std::string Colorize(std::string_view text, std::string_view color, std::string_view level,
                     bool no_color) {
  std::string out;
  AppendColorized(out, text, color, level, no_color);
  return out;
}

EventWriterPtr NewTextLogWriter(OutputPtr out, bool color, std::string product_name_color,
                                bool multi_tenant) {
  return std::make_shared<FormattedLogWriter>(std::move(out), false, color,
                                              std::move(product_name_color), multi_tenant);
}

EventWriterPtr NewMessageOnlyLogWriter(OutputPtr out) {
  // The colour and tenant settings have no effect here, since Write returns to the message before
  // any column is built.
  return std::make_shared<FormattedLogWriter>(std::move(out), true, false, "", false);
}

EventWriterPtr NewJsonLogWriter(OutputPtr out, std::string log_name) {
  return std::make_shared<JsonLogWriter>(std::move(out), std::move(log_name));
}

EventWriterPtr NewStandardJsonReqLogWriter(OutputPtr out, std::string log_name) {
  return std::make_shared<JsonReqLogWriter>(std::move(out), std::move(log_name), IncomingTable());
}

EventWriterPtr NewJsonReqOutLogWriter(OutputPtr out, std::string log_name) {
  return std::make_shared<JsonReqLogWriter>(std::move(out), std::move(log_name), OutgoingTable());
}

EventWriterPtr NewFanOutWriter(std::vector<EventWriterPtr> writers) {
  std::vector<EventWriterPtr> flat;
  for (auto& w : writers) {
    // One level of unpacking is enough: fan-out writers are made only by this function, so the
    // members of one are never fan-outs themselves.
    if (auto* fan = dynamic_cast<FanOutWriter*>(w.get())) {
      // Copies the pointers rather than moving them, because the inner fan-out may still be in use
      // elsewhere.
      flat.insert(flat.end(), fan->writers().begin(), fan->writers().end());
    } else if (w) {
      // Null entries are dropped, so the fan-out can call its members without a check.
      flat.push_back(std::move(w));
    }
  }
  // A single writer is returned as it is. An empty list gives a fan-out that writes nothing and
  // reports success.
  if (flat.size() == 1) return flat.front();
  return std::make_shared<FanOutWriter>(std::move(flat));
}

}  // namespace vantora::log
