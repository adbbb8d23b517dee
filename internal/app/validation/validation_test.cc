/*
 * Checks the validator from two sides: raw request bodies against the built-in support_bundle
 * schema, and single schema documents, most of them from the draft-7 corpus on disk. The fixture
 * compiles the bundle schema anew for each test and reduces every outcome to a list of messages,
 * an accepted body giving an empty one. Bundle cases pin the exact texts and their order, while
 * the corpus run compares only accepted or rejected.
 */
#include "internal/app/validation/validation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commons/testing/recording_logger.h"

namespace vantora::app::validation {
namespace {

using Json = nlohmann::ordered_json;

class BundleSchemaTest : public ::testing::Test {
 protected:
  BundleSchemaTest() {
    auto v = NewJsonValidator(logger_);
    EXPECT_TRUE(v);
    validator_ = *v;
    auto s = validator_->CompileSchema("/support_bundle");
    EXPECT_TRUE(s);
    schema_ = *s;
  }

  // Returns the messages of one validation, empty when the body is accepted. A failure without the
  // expected payload gives "?", so the row fails in the comparison too instead of passing as
  // accepted.
  std::vector<std::string> Errors(std::string_view body) {
    auto st = validator_->Validate(Context::Background(), body, schema_);
    if (st) return {};
    const auto* e = st.error().As<JsonValidationError>();
    EXPECT_NE(e, nullptr);
    EXPECT_TRUE(st.error().Is(kJsonValidationErrorKind));
    return e ? e->errors : std::vector<std::string>{"?"};
  }

  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  JsonValidatorPtr validator_;
  SchemaPtr schema_;
};

// Order counts in the expected lists. The last body has three wrong types and yields name,
// parameters.system, parameters.logs, the order in which they stand in the body.
TEST_F(BundleSchemaTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string body;
    V errors;
  } cases[] = {
      {"", {"Failed to validate json: empty payload"}},
      {"{nope", {"Failed to validate json: JSON syntax error"}},
      {"[]", {"(root): Invalid type. Expected: object, given: array"}},
      {R"({"parameters":{"thread_dump":{"count":-1}}})",
       {"parameters.thread_dump.count: Must be greater than or equal to 0"}},
      {R"({"parameters":{"thread_dump":{"count":1.5,"interval":2000}}})", {}},
      {R"({"parameters":{"logs":{"start_date":"2026-7-1"}}})",
       {"parameters.logs.start_date: Does not match format 'date'"}},
      {R"({"parameters":{"logs":{"start_date":"2026-02-30","end_date":"2026-02-28"}}})",
       {"parameters.logs.start_date: Does not match format 'date'"}},
      {R"({"parameters":{"logs":{"start_date":"2024-02-29","scrub_ips":true}}})", {}},
      {R"({"parameters":"x"})", {}},
      {R"({"other":1,"parameters":{"extra":{}}})", {}},
      {R"({"name":5,"parameters":{"system":"yes","logs":[]}})",
       {"name: Invalid type. Expected: string, given: integer",
        "parameters.system: Invalid type. Expected: boolean, given: string",
        "parameters.logs: Invalid type. Expected: object, given: array"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Errors(c.body), c.errors) << c.body;
  // One logger serves the whole table, so this shows that some failure was logged, not that each
  // was.
  EXPECT_TRUE(logger_->Contains("Failed to validate json; error: "));
}

TEST(JsonValidationErrorTest, TextJoinsByComma) {
  EXPECT_EQ(NewJsonValidationError({"a: x", "b: y"}).Message(), "a: x, b: y");
}

TEST(JsonValidatorTest, UnknownReferenceAndUnsupportedKeyword) {
  auto v = NewJsonValidator(nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->CompileSchema("/nope").error().Message(), "schema not found: /nope");
  // The keyword sits under property "a", so this also proves that nested schemas are examined when
  // compiling.
  auto refused = CompileSchemaDocument(Json::parse(R"({"properties":{"a":{"enum":[1]}}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported schema keyword \"enum\"");
}

// The official draft-7 corpus: every test group whose schema uses only the
// keywords we implement must pass, and the files of those keywords must be
// covered.
TEST(JsonSchemaSuiteTest, Draft7) {
  const std::string root = "/usr/share/json-schema-test-suite/tests/draft7/";
  struct File {
    std::string name;
    // True when each group of the file must compile; false lets a group be refused, but only with
    // kUnsupportedKeyword.
    bool all_supported;
  } files[] = {{"type.json", true},
               {"minimum.json", true},
               {"optional/format/date.json", true},
               {"boolean_schema.json", true},
               {"properties.json", false},
               {"additionalProperties.json", false},
               {"default.json", false}};
  int run = 0;
  for (const auto& f : files) {
    std::ifstream in(root + f.name);
    // A missing corpus file fails the test here instead of quietly shrinking the coverage.
    ASSERT_TRUE(in) << f.name;
    const Json groups = Json::parse(in);
    for (const auto& group : groups) {
      auto schema = CompileSchemaDocument(group["schema"]);
      if (!schema) {
        EXPECT_FALSE(f.all_supported) << f.name << ": " << group["description"];
        EXPECT_TRUE(schema.error().Is(kUnsupportedKeyword)) << schema.error().Message();
        continue;
      }
      for (const auto& test : group["tests"]) {
        // The first star unwraps the Result, the second the shared pointer.
        const bool valid = ValidateDocument(**schema, test["data"]).empty();
        EXPECT_EQ(valid, test["valid"].get<bool>())
            << f.name << ": " << group["description"] << " / " << test["description"];
        ++run;
      }
    }
  }
  // Refused groups are skipped, so without this floor the test could pass having compared next to
  // nothing.
  EXPECT_GT(run, 100);
}

}  // namespace
}  // namespace vantora::app::validation
