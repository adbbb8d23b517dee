#include "commons/pkg/sysenv/sysconfig/yaml_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantora::sysconfig {
namespace {

TEST(YamlNodeTest, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string text;
    std::string_view tag;
  };
  const std::vector<Case> cases = {
      {"", kNullTag},      {"~", kNullTag},     {"null", kNullTag},      {"NULL", kNullTag},
      {"true", kBoolTag},  {"False", kBoolTag}, {"yes", kStrTag},        {"on", kStrTag},
      {"8036", kIntTag},   {"-12", kIntTag},    {"+7", kIntTag},         {"0x1F", kIntTag},
      {"0o17", kIntTag},   {"0b101", kStrTag},  {"1_000", kStrTag},      {"1.5", kFloatTag},
      {".5", kFloatTag},   {"1e6", kFloatTag},  {"-.inf", kFloatTag},    {".NaN", kFloatTag},
      {"1.", kFloatTag},   {".", kStrTag},      {"1e", kStrTag},         {"info", kStrTag},
      {"a:2379", kStrTag}, {"12:30", kStrTag},  {"2024-01-01", kStrTag},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlainScalarTag(c.text), c.tag) << c.text;
}

TEST(YamlNodeTest, ParseKeepsQuotingAndOrder) {
  auto tree = ParseYaml(
      "b: \"8036\"\n"
      "a: 8036\n"
      "c: !!str 12\n"
      "d: ~\n"
      "e: [x, 'y']\n"
      "f: &anchor {k: v}\n"
      "g: *anchor\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  const YamlNode& map = tree->children.front();
  ASSERT_EQ(map.kind, NodeKind::kMapping);
  ASSERT_EQ(map.children.size(), 14u);
  EXPECT_EQ(map.children[0].value, "b");
  EXPECT_EQ(map.children[1].tag, kStrTag);
  EXPECT_EQ(map.children[3].tag, kIntTag);
  EXPECT_EQ(map.children[5].tag, kStrTag);
  EXPECT_EQ(map.children[7].tag, kNullTag);
  EXPECT_EQ(map.children[9].kind, NodeKind::kSequence);
  EXPECT_EQ(map.children[9].children[1].tag, kStrTag);
  EXPECT_EQ(map.children[11].anchor, "anchor");
  EXPECT_EQ(map.children[13].kind, NodeKind::kAlias);
}

TEST(YamlNodeTest, EmptyDocumentsGiveTheEmptyTree) {
  for (const std::string text : {"", "# only a comment\n", "---\n", "~\n"}) {
    auto tree = ParseYaml(text);
    ASSERT_TRUE(tree.has_value()) << text;
    EXPECT_TRUE(IsEmptyTree(*tree)) << text;
  }
}

TEST(YamlNodeTest, SyntaxErrorsNameTheLine) {
  auto tree = ParseYaml("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Message().rfind("yaml: line 3, column 1: ", 0), 0u)
      << tree.error().Message();
}

TEST(YamlNodeTest, EmittedTextParsesBackToTheSameValues) {
  const std::string source =
      "vantora:\n"
      "  httpPort: 8036\n"
      "  name: \"8036\"\n"
      "  empty: \"\"\n"
      "  flag: \"true\"\n"
      "  text: \"a: b # c\"\n"
      "  multi: \"line1\\nline2\"\n"
      "  list:\n"
      "    - a\n"
      "    - \"1\"\n"
      "    - k: v\n"
      "      j: w\n"
      "  nested: []\n"
      "  none: null\n"
      "shared: {}\n";
  auto tree = ParseYaml(source);
  ASSERT_TRUE(tree.has_value());
  const std::string emitted = EmitYaml(*tree);
  auto again = ParseYaml(emitted);
  ASSERT_TRUE(again.has_value()) << emitted;
  EXPECT_EQ(EmitYaml(*again), emitted);
  // Every scalar keeps text and tag through the round trip.
  const auto flatten = [](const YamlNode& root) {
    std::vector<std::string> out;
    std::vector<const YamlNode*> stack{&root};
    while (!stack.empty()) {
      const YamlNode* n = stack.back();
      stack.pop_back();
      if (n->kind == NodeKind::kScalar) out.push_back(n->tag + "=" + n->value);
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
    }
    return out;
  };
  EXPECT_EQ(flatten(*again), flatten(*tree)) << emitted;
}

}  // namespace
}  // namespace vantora::sysconfig
