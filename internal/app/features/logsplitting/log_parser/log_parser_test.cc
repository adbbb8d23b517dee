/*
 * Runs each line parser over tables of lines and compares the tenant and output it returns, then
 * checks which lines reach the debug log. Further tests cover the cleaning of tenant ids, JSON
 * failures, one JSON parser shared by several threads, and the choice of parser. The parsers are
 * built through the public factories, at times with a null logger.
 */
#include "internal/app/features/logsplitting/log_parser/log_parser.h"

#include <gtest/gtest.h>

#include <thread>

#include "commons/pkg/core/sync.h"
#include "commons/testing/recording_logger.h"

namespace vantora::app::logsplitting::log_parser {
namespace {

using dto::FileDetails;

struct Case {
  std::string line;
  std::string tenant;
  std::string output;  // "=" stands for the line unchanged
};

// Runs every case through one parser, so a result that depended on the line before would show up
// as well.
void ExpectCases(const LogParser& parser, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The output is a view into `c.line`; the case is held by reference and outlives the
    // comparisons below.
    auto r = parser.ParseLogLine(Context::Background(), c.line);
    // A failed ASSERT leaves this helper only, skipping the remaining cases; the calling test goes
    // on.
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    EXPECT_EQ(r->tenant_id, c.tenant) << c.line;
    EXPECT_EQ(r->output, c.output == "=" ? c.line : c.output) << c.line;
  }
}

// " t1 , t2" keeps the space before its comma, which fixes the order of the two steps: trim first,
// cut second.
TEST(CleanTenantId, TrimsThenCutsAtTheFirstComma) {
  const std::pair<std::string, std::string> cases[] = {
      {" t1 ", "t1"}, {"t1,t2", "t1"}, {" t1 , t2", "t1 "},
      {",t1", ""},    {"", ""},        {"\tt1\n", "t1"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanTenantId(in), want) << in;
}

// Besides the order, the cases cover values that are skipped (a number, null, a string where an
// object is needed), decoded escapes, and duplicates, where the last one wins. In the last case
// both \xff and \xc3 are invalid UTF-8: the tenant gets U+FFFD, yet the output must equal the
// original bytes.
TEST(JsonParser, TriesTheMemberPathsInOrder) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto parser = NewJsonParser(logger);
  ExpectCases(*parser, {
                           {R"({"app":{"tenant_id":"t1"},"tenantId":"t2"})", "t1", "="},
                           {R"({"app":{"tenantId":"t5"},"request":{"tenantid":"t6"}})", "t5", "="},
                           {R"({"request":{"tenantid":" t6 "}})", "t6", "="},
                           {R"({"tenantId":7})", "", "="},
                           {R"({"app":"x","tenantId":"t2"})", "t2", "="},
                           {R"({"request_X-Zorvex-Tenant-Id":"t3, t4"})", "t3", "="},
                           {R"({"TenantId":"t9"})", "", "="},  // names are case-sensitive
                           {R"({"tenantId":"a\"b\u00e9"})", "a\"b\xc3\xa9", "="},
                           {R"({"tenantId":"first","tenantId":"last"})", "last", "="},
                           {R"({"app":{"tenant_id":null},"tenantId":"t2"})", "t2", "="},
                           {"{\"tenantId\":\"t\xff\",\"m\":\"\xc3\"}", "t\xef\xbf\xbd", "="},
                       });
  EXPECT_TRUE(logger->Contains(R"(Tenant Id absent in line: {"tenantId":7})"));
}

// An empty line, valid JSON that is no object, trailing text and a truncated object all have to
// fail with the same message prefix.
TEST(JsonParser, FailsOnLinesThatAreNotJsonObjects) {
  auto parser = NewJsonParser(nullptr);
  for (const char* line : {"", "plain text", "[1,2]", "42", R"({"a":1} trailing)", R"({"a":)"}) {
    auto r = parser->ParseLogLine(Context::Background(), line);
    ASSERT_FALSE(r) << line;
    EXPECT_TRUE(r.error().Message().starts_with("failed to unmarshal JSON: "))
        << r.error().Message();
  }
}

// The threads share one parser object, so this passes only if the buffers it reuses between lines
// are not shared among threads.
TEST(JsonParser, ParsesFromSeveralThreads) {
  auto parser = NewJsonParser(nullptr);
  TaskGroup threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.Go("threads", [&, t] {
      const std::string tenant = "t" + std::to_string(t);
      // The lines differ in length by 100 characters per thread as well as in tenant, so a
      // mixed-up buffer would give a wrong tenant or a parse error.
      const std::string line =
          R"({"msg":")" + std::string(100 * t, 'x') + R"(","tenantId":")" + tenant + R"("})";
      for (int i = 0; i < 500; ++i) {
        auto r = parser->ParseLogLine(Context::Background(), line);
        // Mismatches are counted in an atomic and compared once on the test's own thread after
        // Wait.
        if (!r || r->tenant_id != tenant) ++wrong;
      }
    });
  }
  threads.Wait();
  EXPECT_EQ(wrong, 0);
}

// Lines without a closed, non-empty leading field give an empty tenant and output but no error.
// "|t1|" still has its tenant, with nothing to write.
TEST(StandardLogParser, TakesTheLeadingField) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto parser = NewStandardLogParser(logger);
  ExpectCases(*parser, {
                           {"|t1|2026-07-20T10:22:57.123Z|abc|GET", "t1",
                            "2026-07-20T10:22:57.123Z|abc|GET"},
                           {"| t1,t2 |x", "t1", "x"},
                           {"|t1|", "t1", ""},
                           {"2026-07-20T10:22:57.123Z|abc", "", ""},
                           {"||x", "", ""},
                           {"|t1", "", ""},
                           {"", "", ""},
                       });
  EXPECT_TRUE(logger->Contains("Tenant Id absent in line: 2026-07-20T10:22:57.123Z|abc"));
}

// In the second case the first match lies inside "x__tenant_id" and has an empty value, so the
// search has to go on to "t2". The third has its label after a space, outside the first field; the
// fourth has no second field.
TEST(OpenMetricParser, TakesTheTenantLabelOfTheFirstField) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto parser = NewOpenMetricParser(logger);
  ExpectCases(*parser, {
                           {R"(kq_usage{__tenant_id="t1",repo="a"} 3 1784542977123)", "t1", "="},
                           {R"(kq_usage{x__tenant_id="",__tenant_id="t2"} 3)", "t2", "="},
                           {R"(kq_usage{repo="a b",__tenant_id="t1"} 3 1784542977123)", "", ""},
                           {R"(kq_usage{__tenant_id="t1"})", "", ""},
                           {R"(kq_usage{repo="a"} 3)", "", ""},
                           {R"(# HELP kq_usage {__tenant_id="t1"} x)", "", ""},
                           {"", "", ""},
                       });
  // Comment lines are dropped without a log line.
  EXPECT_FALSE(logger->Contains("# HELP"));
  EXPECT_TRUE(logger->Contains("Tenant Id absent in line: kq_usage{repo=\"a\"} 3"));
}

// A wrong choice shows up as a parse error or an empty tenant, so checking for "t1" is enough to
// identify the parser.
TEST(GetLogParser, ChoosesByFileTypeAndLogFormat) {
  struct Choice {
    std::string type;
    std::string format;
    std::string line;  // parses only with the expected parser
  };
  const std::string json = R"({"tenantId":"t1"})";
  const std::string pipe = "|t1|x";
  const std::string om = R"(m{__tenant_id="t1"} 1)";
  // "Standard" with a capital and the type "other" both have to fall through to JSON.
  const Choice choices[] = {{"usage", "standard", om}, {"log", "standard", pipe},
                            {"log", "json", json},     {"log", "Standard", json},
                            {"log", "", json},         {"other", "standard", json}};
  for (const auto& c : choices) {
    FileDetails d;
    d.log_file_type = c.type;
    auto parser = GetLogParser(d, c.format, nullptr);
    ASSERT_TRUE(parser);
    auto r = (*parser)->ParseLogLine(Context::Background(), c.line);
    ASSERT_TRUE(r) << c.type << "/" << c.format;
    EXPECT_EQ(r->tenant_id, "t1") << c.type << "/" << c.format;
  }
}

}  // namespace
}  // namespace vantora::app::logsplitting::log_parser
