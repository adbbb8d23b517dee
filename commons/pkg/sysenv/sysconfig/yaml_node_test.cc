/*
 * Checks the YAML tree from both sides: which tag a scalar gets when text is parsed, and whether
 * emitted text reads back to the same values. The round-trip tests parse a source, emit it and
 * parse the result again. They then compare flattened lists of scalars made by Scalars, where a
 * label chosen by the test decides what has to survive.
 */
#include "commons/pkg/sysenv/sysconfig/yaml_node.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantora::sysconfig {
namespace {

// The scalars of a tree in document order, each as `label` writes it.
std::vector<std::string> Scalars(const YamlNode& root,
                                 const std::function<std::string(const YamlNode&)>& label) {
  std::vector<std::string> out;
  // An explicit stack replaces recursion. Mapping keys are scalars too and so appear in the list,
  // while aliases are passed over.
  std::vector<const YamlNode*> stack{&root};
  while (!stack.empty()) {
    const YamlNode* n = stack.back();
    stack.pop_back();
    if (n->kind == NodeKind::kScalar) out.push_back(label(*n));
    // Children are pushed in reverse so that the first one is popped first, which gives document
    // order.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

TEST(YamlNodeTest, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string text;
    std::string_view tag;
  };
  // Forms such as "yes", "0b101", "1_000" and "12:30" have a type of their own in YAML 1.1 but are
  // plain strings here.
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
  // Seven pairs make 14 children, with keys at even positions: the value of "c" is at 5 and that
  // of "g" at 13.
  ASSERT_EQ(map.children.size(), 14u);
  EXPECT_EQ(map.children[0].value, "b");
  // The same characters are a string under "b" and an integer under "a"; the quotes alone make the
  // difference.
  EXPECT_EQ(map.children[1].tag, kStrTag);
  EXPECT_EQ(map.children[3].tag, kIntTag);
  // The explicit tag wins over the text, which alone would be an integer.
  EXPECT_EQ(map.children[5].tag, kStrTag);
  EXPECT_EQ(map.children[7].tag, kNullTag);
  EXPECT_EQ(map.children[9].kind, NodeKind::kSequence);
  EXPECT_EQ(map.children[9].children[1].tag, kStrTag);
  EXPECT_EQ(map.children[11].anchor, "anchor");
  EXPECT_EQ(map.children[13].kind, NodeKind::kAlias);
}

TEST(YamlNodeTest, EmptyDocumentsGiveTheEmptyTree) {
  // The first two texts hold no document at all, the last two hold one that is only a null.
  // ParseYaml handles these on separate paths.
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
  // The second output is compared with the first and not with the source, whose layout need not be
  // kept.
  EXPECT_EQ(EmitYaml(*again), emitted);
  // Every scalar keeps text and tag through the round trip.
  const auto flatten = [](const YamlNode& root) {
    // The tag is part of the label because a quoted "8036" turning into a number would leave the
    // value unchanged.
    return Scalars(root, [](const YamlNode& n) { return n.tag + "=" + n.value; });
  };
  EXPECT_EQ(flatten(*again), flatten(*tree)) << emitted;
}

TEST(YamlNodeTest, OddTagsAndFlowKeysAreWrittenSoThatTheyReadBack) {
  // Only the standard tags change what a value reads as; any other tag may
  // be left out when it cannot be written, but never be taken for text.
  const auto values = [](const YamlNode& root) {
    return Scalars(root, [](const YamlNode& n) {
      // Strings and unknown tags both get an empty label, so losing an unknown tag passes, while a
      // string that turns into a number or null does not.
      const bool typed =
          n.tag == kIntTag || n.tag == kFloatTag || n.tag == kBoolTag || n.tag == kNullTag;
      return (typed ? n.tag : "") + "=" + n.value;
    });
  };
  struct Case {
    const char* name;
    std::string source;
    std::string written;
  };
  // 1100 characters exceed the emitter's limit of 1000 bytes for a key without a question mark.
  const std::string long_key(1100, 'k');
  const std::vector<Case> cases = {
      {"tag handle without suffix", "a: !", "a: \"\"\n"},
      {"verbatim tag", "a: !<tag:x> y\n", "a: !<tag:x> y\n"},
      {"named handle", "a: !e!x y\n", "a: !e!x y\n"},
      {"local tag on a collection", "a: !seq [1]\n", "a: !seq\n  - 1\n"},
      {"quote in a flow key", "? {k\":v: 1}\n: 2\n", "? {\"k\\\":v\": 1}\n: 2\n"},
      {"colon in a flow key", "? [a:b]\n: c\n", "? [\"a:b\"]\n: c\n"},
      {"key too long to stand alone", "? " + long_key + "\n: v\n", "? " + long_key + "\n: v\n"},
      {"flow key too long to stand alone", "? {? " + long_key + " : 1}\n: v\n",
       "? {? " + long_key + " : 1}\n: v\n"},
  };
  for (const auto& c : cases) {
    auto tree = ParseYaml(c.source);
    ASSERT_TRUE(tree.has_value()) << c.name << ": " << tree.error().Message();
    const std::string written = EmitYaml(*tree);
    // The exact text is checked first; the second parse then shows that this text also keeps the
    // values.
    EXPECT_EQ(written, c.written) << c.name;
    auto again = ParseYaml(written);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().Message() << "\n" << written;
    EXPECT_EQ(values(*again), values(*tree)) << c.name << "\n" << written;
  }
}

}  // namespace
}  // namespace vantora::sysconfig
