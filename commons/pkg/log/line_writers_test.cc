/*
 * Pins the exact bytes of the log lines. The tests build an event, pass it through a writer made
 * by one of the public factories and compare what a memory output received. Most expected text
 * lines are put together from the shared column constants, so a change in padding, order or blanks
 * fails in many tests at once. Output failures and refused messages are checked as well, since
 * text and JSON writers treat them differently.
 */
#include "commons/pkg/log/line_writers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commons/pkg/log/testing/memory_output.h"

namespace vantora::log {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// The 456 microseconds are there to be dropped: the expected stamp ends in .123Z.
system_clock::time_point At20260105() {
  return std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 10h + 20min + 30s + 123ms + 456us;
}

// The event the application loggers make: the bootstrap logger's line.
Event BootstrapEvent(Level level) {
  // The fields are views of string literals, so the event can be returned and changed freely. The
  // trace id is left absent, which gives the blank trace column.
  Event e;
  e.time = At20260105();
  e.level = level;
  e.message = "Configuration update detected";
  // The blank at the end belongs to the name; the writer does not pad this column.
  e.application = "kqvt ";
  e.thread_id = "main";
  e.logger = "bootstrap";
  // Present but empty, which is not the same as absent: with multi_tenant on it shows as a blank
  // column.
  e.tenant_id = "";
  e.caller = "/src/vantora/bootstrap.go:120";
  return e;
}

// Besides returning the line, checks that it reached the output in exactly one write, so lines
// cannot be torn apart between writes.
std::string WriteText(const Event& e, bool color, bool multi_tenant,
                      std::string product_color = "35;2m") {
  auto out = std::make_shared<testing::MemoryOutput>();
  auto w = NewTextLogWriter(out, color, product_color, multi_tenant);
  EXPECT_TRUE(w->Write(e).has_value());
  auto writes = out->Writes();
  EXPECT_EQ(writes.size(), 1u);
  // EXPECT_EQ does not end the function, so front() needs its own guard against an empty list.
  return writes.empty() ? "" : writes.front();
}

const std::string kStamp = "2026-01-05T10:20:30.123Z";
// 16 blanks, the least width of the trace column.
const std::string kNoTrace = "[                ]";
// The directory is gone, and 14 blanks fill the 16 characters up to 30.
const std::string kCaller = "[bootstrap.go:120              ]";
// Four letters and 16 blanks make the 20 of the thread column.
const std::string kThread = "[main                ]";

TEST(TextLineTest, EveryLevelSingleAndMultiTenant) {
  struct Case {
    Level level;
    std::string column;
  };
  const std::vector<Case> cases = {
      {Level::kTrace, "[TRACE]"}, {Level::kDebug, "[DEBUG]"}, {Level::kInfo, "[INFO ]"},
      {Level::kWarn, "[WARN ]"},  {Level::kError, "[ERROR]"}, {Level::kFatal, "[FATAL]"},
      {Level::kPanic, "[PANIC]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    Event e = BootstrapEvent(c.level);
    // Ends with the blank after the thread column, so either the tenant column or the message can
    // follow directly.
    std::string head =
        kStamp + " [kqvt ] " + c.column + " " + kNoTrace + " " + kCaller + " " + kThread + " ";
    // The event has a tenant id, yet no column appears, because multi_tenant is off.
    EXPECT_EQ(WriteText(e, false, false), head + "- Configuration update detected [bootstrap]\n");

    // Eight characters, so eight blanks follow in the column.
    e.tenant_id = "tenant-1";
    EXPECT_EQ(WriteText(e, false, true),
              head + "[tenant-1        ] - Configuration update detected [bootstrap]\n");
    // The column is cut at 16 characters.
    e.tenant_id = "tenant-0123456789abcdef";
    EXPECT_EQ(WriteText(e, false, true),
              head + "[tenant-012345678] - Configuration update detected [bootstrap]\n");
    e.tenant_id = "";
    EXPECT_EQ(WriteText(e, false, true),
              head + "[                ] - Configuration update detected [bootstrap]\n");
  }
}

TEST(TextLineTest, ConsoleColours) {
  struct Case {
    Level level;
    std::string column;
  };
  // Trace, debug and fatal have no colour of their own and stay plain even with colour on.
  // Coloured columns have their brackets inside the escape sequences.
  const std::vector<Case> cases = {
      {Level::kTrace, "[TRACE]"},
      {Level::kDebug, "[DEBUG]"},
      {Level::kInfo, "\x1b[34m[INFO ]\x1b[0m"},
      {Level::kWarn, "\x1b[31m[WARN ]\x1b[0m"},
      {Level::kError, "\x1b[31;1m[ERROR]\x1b[0m"},
      {Level::kFatal, "[FATAL]"},
      // Panic shows as error on the console.
      {Level::kPanic, "\x1b[31;1m[ERROR]\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(WriteText(BootstrapEvent(c.level), true, false),
              kStamp + " \x1b[35;2m[kqvt ]\x1b[0m " + c.column + " " + kNoTrace + " " + kCaller +
                  " " + kThread + " - Configuration update detected [bootstrap]\n");
  }
  // Without a product colour the service name stays plain.
  EXPECT_EQ(WriteText(BootstrapEvent(Level::kDebug), true, false, ""),
            kStamp + " [kqvt ] [DEBUG] " + kNoTrace + " " + kCaller + " " + kThread +
                " - Configuration update detected [bootstrap]\n");
}

TEST(TextLineTest, ColumnsAtTheirEdges) {
  Event e = BootstrapEvent(Level::kInfo);
  e.caller.reset();
  e.logger.reset();
  e.application.reset();
  e.thread_id.reset();
  // Twice the column's 16 characters, and expected back whole: this column has a least width but
  // no greatest.
  e.trace_id = "0123456789abcdef0123456789abcdef";
  // The missing service name gives bare brackets, while the missing caller and thread still fill
  // their 30 and 20 characters. With no logger there are no fields, so the line ends with the
  // message.
  EXPECT_EQ(WriteText(e, false, false),
            kStamp + " [] [INFO ] [0123456789abcdef0123456789abcdef] [." + std::string(29, ' ') +
                "] [" + std::string(20, ' ') + "] - Configuration update detected\n");

  e = BootstrapEvent(Level::kInfo);
  // Cut after 30 characters, which takes the line number away along with the end of the name.
  e.caller = "a/very_long_source_file_name_of_the_service.cc:1234";
  e.thread_id = "a-thread-name-longer-than-twenty";
  EXPECT_EQ(WriteText(e, false, false),
            kStamp + " [kqvt ] [INFO ] " + kNoTrace + " [very_long_source_file_name_of_] " +
                "[a-thread-name-longer] - Configuration update detected [bootstrap]\n");
}

TEST(TextLineTest, MessageAndRemainingFields) {
  Event e = BootstrapEvent(Level::kInfo);
  std::string head = kStamp + " [kqvt ] [INFO ] " + kNoTrace + " " + kCaller + " " + kThread + " ";

  // The first letter takes two bytes, so raising it to upper case one byte at a time would not
  // work.
  e.message = "élan vital";
  EXPECT_EQ(WriteText(e, false, false), head + "- Élan vital [bootstrap]\n");

  // No message: the blank after the last column stays, then the fields' own.
  e.message = "";
  EXPECT_EQ(WriteText(e, false, false), head + " [bootstrap]\n");
  e.logger.reset();
  // Without message and fields only the blank after the thread column is left.
  EXPECT_EQ(WriteText(e, false, false), head + "\n");

  e = BootstrapEvent(Level::kInfo);
  // An empty logger still counts as a field and prints as [], in the place its name has in the
  // order.
  e.logger = "";
  e.span_id = "00f067aa0ba902b7";
  e.span_trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  // Given out of order on purpose: "error" has to come first and the rest by name, mixed with the
  // known fields. The array must outlive the write, as the event only holds a span of it.
  const EventField extra[] = {{"zeta", "z"}, {"error", "boom"}, {"alpha", "a"}};
  e.fields = extra;
  EXPECT_EQ(
      WriteText(e, false, false),
      head +
          "- Configuration update detected [error][boom] [alpha][a] [] "
          "[spanId][00f067aa0ba902b7] [spanTraceId][4bf92f3577b34da6a3ce929d0e0e4736] [zeta][z]\n");
}

TEST(TextLineTest, FirstLetterAndColumnsReadCodePointsByTheirShape) {
  std::string head = kStamp + " [kqvt ] [INFO ] " + kNoTrace + " " + kCaller + " " + kThread + " ";
  struct Case {
    std::string_view name, message, shown;
  };
  // The overlong bytes E0 81 A1 carry the bits of 0x61, the letter a, so three bytes come out as a
  // single A. The surrogate has no upper case and returns as the same three bytes. Literals are
  // split after an escape where the next letters are hex digits, which would otherwise be read as
  // part of it.
  const Case cases[] = {
      {"ASCII", "abc", "Abc"},
      {"two bytes", "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
      {"four bytes", "\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
      {"stray byte",
       "\xFF"
       "abc",
       "\xFF"
       "abc"},
      {"cut short", "\xC3", "\xC3"},
      {"no continuation", "\xC3(", "\xC3("},
      {"overlong, read by shape",
       "\xE0\x81\xA1"
       "bc",
       "Abc"},
      {"surrogate, read by shape", "\xED\xA0\x80x", "\xED\xA0\x80x"},
  };
  for (const Case& c : cases) {
    Event e = BootstrapEvent(Level::kInfo);
    e.message = c.message;
    EXPECT_EQ(WriteText(e, false, false), head + "- " + std::string(c.shown) + " [bootstrap]\n")
        << c.name;
  }

  // A column counts a whole sequence as one, a byte that starts none as one.
  Event e = BootstrapEvent(Level::kInfo);
  // Four code points: the two-byte letter, the stray FF, and E2 and 82 one each because their
  // sequence is cut short. That leaves 16 blanks of the 20.
  e.thread_id = "\xC3\xA9\xFF\xE2\x82";
  EXPECT_EQ(WriteText(e, false, false), kStamp + " [kqvt ] [INFO ] " + kNoTrace + " " + kCaller +
                                            " [\xC3\xA9\xFF\xE2\x82" + std::string(16, ' ') +
                                            "] - Configuration update detected [bootstrap]\n");
}

TEST(TextLineTest, MessageOnlyLine) {
  auto out = std::make_shared<testing::MemoryOutput>();
  auto w = NewMessageOnlyLogWriter(out);
  ASSERT_TRUE(w->Write(BootstrapEvent(Level::kInfo)).has_value());
  Event empty = BootstrapEvent(Level::kInfo);
  empty.message = "";
  ASSERT_TRUE(w->Write(empty).has_value());
  // The empty message still makes a write of its own, holding just the line feed.
  EXPECT_EQ(out->Writes(), (std::vector<std::string>{"Configuration update detected\n", "\n"}));
}

TEST(TextLineTest, LostOutputIsNotReported) {
  auto out = std::make_shared<testing::MemoryOutput>();
  out->SetFailing(true);
  // The output fails, yet both writers report success; compare the JSON writer in
  // ApplicationLineReportsLostOutput.
  EXPECT_TRUE(NewTextLogWriter(out, false, "", false)->Write(BootstrapEvent(Level::kInfo)));
  EXPECT_TRUE(NewMessageOnlyLogWriter(out)->Write(BootstrapEvent(Level::kInfo)));
}

TEST(ColorizeTest, LevelColoursWin) {
  EXPECT_EQ(Colorize("x", "35;2m", "", false), "\x1b[35;2mx\x1b[0m");
  EXPECT_EQ(Colorize("x", "35;2m", "warn", false), "\x1b[31mx\x1b[0m");
  // Debug has no colour of its own, so the passed one is used.
  EXPECT_EQ(Colorize("x", "35;2m", "debug", false), "\x1b[35;2mx\x1b[0m");
  EXPECT_EQ(Colorize("x", "", "debug", false), "x");
  // no_color wins over the passed colour and over the level's.
  EXPECT_EQ(Colorize("x", "35;2m", "error", true), "x");
}

TEST(JsonLineTest, ApplicationLine) {
  auto out = std::make_shared<testing::MemoryOutput>();
  auto w = NewJsonLogWriter(out, "vantora-service.log");
  ASSERT_TRUE(w->Write(BootstrapEvent(Level::kInfo)).has_value());
  // Compared as raw text, which also fixes the order of the members and the absence of blanks. The
  // caller is split into "class" and "line".
  EXPECT_EQ(out->Text(),
            "{\"log_name\":\"vantora-service.log\",\"app\":{\"datetime\":\"2026-01-05T10:20:30."
            "123Z\",\"service\":\"kqvt \",\"loglevel\":\"INFO\",\"span.id\":\"\",\"trace.id\":"
            "\"\",\"traceid\":\"\",\"class\":\"bootstrap.go\",\"line\":\"120\",\"thread\":"
            "\"main\",\"tenantid\":\"\",\"message\":\"Configuration update detected\"}}\n");

  out->Clear();
  Event e = BootstrapEvent(Level::kPanic);
  e.caller.reset();
  // Holds characters that need escaping in JSON and the three that HTML escaping covers. The raw
  // line is searched for the escapes, and the parsed value must equal the original.
  e.message = "<a> & \"b\"\n\x01";
  // The ids get different values so that a mix-up between "traceid", "trace.id" and "span.id"
  // would show.
  e.trace_id = "t";
  e.span_id = "s";
  e.span_trace_id = "st";
  e.tenant_id = "tn";
  ASSERT_TRUE(w->Write(e).has_value());
  std::string line = out->Text();
  EXPECT_NE(line.find("\\u003ca\\u003e \\u0026"), std::string::npos) << line;
  // ordered_json keeps the members in the order of the text; the plain json type would sort them
  // by name and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(line);
  const auto& app = j.at("app");
  std::vector<std::string> names;
  for (const auto& [k, v] : app.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"datetime", "service", "loglevel", "span.id",
                                             "trace.id", "traceid", "class", "line", "thread",
                                             "tenantid", "message"}));
  EXPECT_EQ(app.at("loglevel"), "PANIC");
  EXPECT_EQ(app.at("class"), ".");
  // No digits and no colon in ".", so it passes through both splitting functions unchanged.
  EXPECT_EQ(app.at("line"), ".");
  EXPECT_EQ(app.at("span.id"), "s");
  EXPECT_EQ(app.at("trace.id"), "st");
  EXPECT_EQ(app.at("traceid"), "t");
  EXPECT_EQ(app.at("tenantid"), "tn");
  EXPECT_EQ(app.at("message"), "<a> & \"b\"\n\x01");
}

TEST(JsonLineTest, ApplicationLineReportsLostOutput) {
  auto out = std::make_shared<testing::MemoryOutput>();
  out->SetFailing(true);
  EXPECT_FALSE(NewJsonLogWriter(out, "x.log")->Write(BootstrapEvent(Level::kInfo)).has_value());
}

// The event keeps a view of the line, so the text must live until the write is done.
Event RequestEvent(std::string_view line) {
  Event e;
  e.time = At20260105();
  e.level = Level::kInfo;
  e.message = line;
  e.tenant_id = "";
  return e;
}

TEST(JsonLineTest, RequestLine) {
  auto out = std::make_shared<testing::MemoryOutput>();
  auto w = NewStandardJsonReqLogWriter(out, "vantora-request.log");
  // The lengths differ so that they can be told apart: 2 is the response's, 0 the request's, and
  // both are written under the name "length".
  ASSERT_TRUE(w->Write(RequestEvent("2026-01-05T10:20:30.123Z|0123456789abcdef0123456789abcdef|"
                                    "127.0.0.1|admin|GET|/api/v1/system/ping|200|2|0|1|curl/8.5.0"))
                  .has_value());
  EXPECT_EQ(out->Text(),
            "{\"log_name\":\"vantora-request.log\",\"request\":{\"traceid\":"
            "\"0123456789abcdef0123456789abcdef\",\"client\":\"127.0.0.1\",\"user\":\"admin\","
            "\"method\":\"GET\",\"path\":\"/api/v1/system/ping\",\"length\":\"0\",\"useragent\":"
            "\"curl/8.5.0\",\"tenantid\":\"\"},\"response\":{\"datetime\":\"2026-01-05T10:20:30."
            "123Z\",\"length\":\"2\",\"status\":\"200\",\"duration\":\"1\"}}\n");

  // A "|" in the user agent shifts the rest into "span.id".
  out->Clear();
  // Twelve parts, one more than required, so position 11 is filled and position 12 is not.
  ASSERT_TRUE(w->Write(RequestEvent("d|t|c|u|GET|/p|500|2|0|1|agent|v2")).has_value());
  auto j = nlohmann::ordered_json::parse(out->Text());
  EXPECT_EQ(j.at("request").at("useragent"), "agent");
  EXPECT_EQ(j.at("request").at("span.id"), "v2");
  EXPECT_FALSE(j.at("request").contains("trace.id"));

  out->Clear();
  // Ten parts, one below the minimum.
  auto short_line = w->Write(RequestEvent("d|t|c|u|GET|/p|500|2|0|1"));
  ASSERT_FALSE(short_line.has_value());
  EXPECT_EQ(short_line.error().Message(),
            "request message not in expected format, parts length is not at least 11");
  auto empty = w->Write(RequestEvent(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "request message not in expected format, expected string");
  // Neither refused message left anything in the output, not even the start of a line.
  EXPECT_EQ(out->Text(), "");
}

TEST(JsonLineTest, RequestOutLine) {
  auto out = std::make_shared<testing::MemoryOutput>();
  auto w = NewJsonReqOutLogWriter(out, "vantora-request-out.log");
  // The ninth part has no place in the table; the "tenantid" member comes from the event's field
  // set below. The bar inside the URL is escaped as %7C and so does not split it.
  Event e = RequestEvent("2026-01-05T10:20:30Z|abc|http://h/x%7Cy|POST|-1|0|12|7|t1");
  e.tenant_id = "t1";
  ASSERT_TRUE(w->Write(e).has_value());
  EXPECT_EQ(out->Text(),
            "{\"log_name\":\"vantora-request-out.log\",\"request\":{\"traceid\":\"abc\",\"path\":"
            "\"http://h/x%7Cy\",\"method\":\"POST\",\"length\":\"12\",\"tenantid\":\"t1\"},"
            "\"response\":{\"datetime\":\"2026-01-05T10:20:30Z\",\"status\":\"-1\",\"length\":"
            "\"0\",\"duration\":\"7\"}}\n");
  // Seven parts, one below the eight that an outgoing line needs.
  auto short_line = w->Write(RequestEvent("a|b|c|d|e|f|g"));
  ASSERT_FALSE(short_line.has_value());
  EXPECT_EQ(short_line.error().Message(),
            "request message not in expected format, parts length is not at least 8");
}

TEST(FanOutTest, StopsAtFirstFailureAndFlattens) {
  auto a = std::make_shared<testing::MemoryOutput>();
  auto b = std::make_shared<testing::MemoryOutput>();
  auto c = std::make_shared<testing::MemoryOutput>();
  auto inner = NewFanOutWriter({NewMessageOnlyLogWriter(a), NewJsonReqOutLogWriter(b, "x")});
  // The inner fan-out is unpacked, which gives the order a, b, c.
  auto fan = NewFanOutWriter({inner, NewMessageOnlyLogWriter(c)});
  // The JSON writer refuses a line of too few fields: c misses it.
  EXPECT_FALSE(fan->Write(RequestEvent("not|enough")).has_value());
  // a comes before the failure and keeps its line; b refuses the message before writing anything.
  EXPECT_EQ(a->Text(), "not|enough\n");
  EXPECT_EQ(b->Text(), "");
  EXPECT_EQ(c->Text(), "");
}

TEST(TimestampTest, TruncatesToMilliseconds) {
  std::string s;
  AppendTimestamp(s, system_clock::time_point{});
  EXPECT_EQ(s, "1970-01-01T00:00:00.000Z");
  s.clear();
  AppendTimestamp(
      s, std::chrono::sys_days(std::chrono::year(1999) / 12 / 31) + 23h + 59min + 59s + 999999us);
  // Rounding up would have carried this into the next second, and with it into the year 2000.
  EXPECT_EQ(s, "1999-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace vantora::log
