/*
 * Turns YAML text into a tree of nodes and the tree back into text. ParseYaml lets yaml-cpp send
 * the events of the first document to TreeBuilder, which keeps a stack of open collections and
 * hangs each finished node on its parent. EmitYaml walks the tree through EmitBlock, which writes
 * filled collections as blocks and leaves scalars, empty collections and complex keys to
 * ScalarText and FlowText. Both directions rely on ResolvePlainScalarTag: an untagged plain scalar
 * is written only where its text resolves to the node's own tag, which keeps "8036" and 8036
 * apart.
 */
#include "commons/pkg/sysenv/sysconfig/yaml_node.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "commons/pkg/core/escape.h"
#include "commons/pkg/core/format.h"

namespace vantora::sysconfig {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty text gives false, and the callers count on it: a lone "+" is empty once its sign is
// removed and so is no integer.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Octal and hexadecimal forms take no sign: "-0x1F" loses its sign, then fails on the "x" and ends
// up a string. A leading zero alone changes nothing, so "017" passes as plain digits.
bool IsCoreInt(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    return AllOf(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return AllOf(s.substr(2), IsHexDigit);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

bool IsCoreFloat(std::string_view s) {
  // Not-a-number is tested before the sign is removed and infinity after it, so "-.inf" is a float
  // and "-.nan" is not.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // Digits are needed on at least one side of the dot: ".5" and "1." pass, "." does not.
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" remains a string.
    if (exp_digits == 0) return false;
  }
  // The whole text has to be used up: "1.2.3" stops at its second dot, index 3 of 5, and is no
  // float.
  return i == s.size();
}

// Brings the long form to the short one that the rest of the code compares with:
// "tag:yaml.org,2002:int" becomes "!!int", while "!local" stays as it is.
std::string ShortTag(const std::string& tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.starts_with(kLong)) return "!!" + tag.substr(kLong.size());
  return tag;
}

// Open collections are held by value in open_ and move to their parent when they close, so no
// pointer into a growing children vector is ever kept.
class TreeBuilder final : public YAML::EventHandler {
 public:
  // Moves the tree out, so it is to be called once, after parsing has ended.
  YamlNode TakeRoot() { return std::move(root_); }
  bool HasContent() const { return has_content_; }

  void OnDocumentStart(const YAML::Mark&) override {
    root_ = YamlNode{};
    root_.kind = NodeKind::kDocument;
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The event carries no text, so the value stays empty and ScalarText later writes it as
    // "null".
    YamlNode node = YamlNode::Scalar("", std::string(kNullTag));
    Add(std::move(node), mark, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode node;
    node.kind = NodeKind::kAlias;
    // An alias is kept as a node with the anchor's name and is not expanded into a copy of its
    // target. It cannot define an anchor itself, hence the 0 passed to Add.
    const auto it = anchor_names_.find(anchor);
    node.value = it == anchor_names_.end() ? Format("%d", anchor) : it->second;
    Add(std::move(node), mark, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode node;
    node.kind = NodeKind::kScalar;
    node.value = value;
    // yaml-cpp reports "?" for a plain scalar without a tag and "!" for one that is quoted or a
    // block text. Only the first is resolved by its text, so 8036 becomes an integer and "8036" a
    // string.
    if (tag == "?") {
      node.tag = std::string(ResolvePlainScalarTag(value));
    } else if (tag == "!") {
      node.tag = std::string(kStrTag);
      node.style = ScalarStyle::kDoubleQuoted;
    } else {
      // The style stays plain for an explicit tag. After "!!str 12" the node is a plain string
      // whose text looks like an integer, and ScalarText therefore writes it in quotes.
      node.tag = ShortTag(tag);
    }
    Add(std::move(node), mark, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(NodeKind::kSequence, tag == "?" || tag == "!" ? std::string(kSeqTag) : ShortTag(tag), mark,
         anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(NodeKind::kMapping, tag == "?" || tag == "!" ? std::string(kMapTag) : ShortTag(tag), mark,
         anchor);
  }
  void OnMapEnd() override { Close(); }
  // The name arrives before the event of the node it belongs to, so it is parked here until Name
  // picks it up.
  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_ = name; }

 private:
  void Name(YamlNode& node, const YAML::Mark& mark, YAML::anchor_t anchor) {
    // yaml-cpp counts lines from 0, the tree from 1.
    node.line = mark.line + 1;
    if (anchor != 0) {
      node.anchor = pending_anchor_.empty() ? Format("a%d", anchor) : pending_anchor_;
      anchor_names_[anchor] = node.anchor;
    }
    // Cleared for every node, so a name cannot stick to a later one.
    pending_anchor_.clear();
  }
  // Key and value events arrive in turn, so appending in order is enough to give a mapping its
  // alternating children.
  void Add(YamlNode node, const YAML::Mark& mark, YAML::anchor_t anchor) {
    Name(node, mark, anchor);
    has_content_ = true;
    if (open_.empty()) {
      root_.children.push_back(std::move(node));
    } else {
      open_.back().children.push_back(std::move(node));
    }
  }
  void Open(NodeKind kind, std::string tag, const YAML::Mark& mark, YAML::anchor_t anchor) {
    YamlNode node;
    node.kind = kind;
    node.tag = std::move(tag);
    // Naming happens at the start event and not in Close, so an alias inside the collection
    // already finds the collection's anchor.
    Name(node, mark, anchor);
    has_content_ = true;
    open_.push_back(std::move(node));
  }
  void Close() {
    // The node is taken off the stack first, so that back() is then its parent. Start and end
    // events come in pairs, which keeps the stack from being empty here.
    YamlNode node = std::move(open_.back());
    open_.pop_back();
    if (open_.empty()) {
      root_.children.push_back(std::move(node));
    } else {
      open_.back().children.push_back(std::move(node));
    }
  }

  YamlNode root_;
  std::vector<YamlNode> open_;  // collections being filled, innermost last
  std::map<YAML::anchor_t, std::string> anchor_names_;
  std::string pending_anchor_;
  bool has_content_ = false;
};

// Characters that may not start a plain scalar, or are unsafe anywhere in
// one that we write.
bool IsPlainSafe(std::string_view s) {
  // Empty text would read back as null.
  if (s.empty()) return false;
  // Spaces at the ends would be trimmed, and a final colon would turn the text into a key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  constexpr std::string_view kBadFirst = "?:,[]{}#&*!|>'\"%@`";
  if (kBadFirst.find(s.front()) != std::string_view::npos) return false;
  // "-" and "- x" would open a sequence; "-12" and "-.inf" may stay plain.
  if (s.front() == '-' && (s.size() == 1 || s[1] == ' ')) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Line breaks and tabs fall under this too, so text over several lines is quoted. Bytes from
    // 0x80 up pass, which leaves UTF-8 text plain.
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    // A "#" opens a comment only after a space, and a colon ends a key only before one, so "a#b"
    // and "a:2379" stay plain.
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) { return EscapedText(s, kYamlDoubleQuoted); }

// How a tag is written so that it reads back as the same tag: as the
// shorthand it is ("!local", "!!type", "!handle!type") when that is made of
// plain characters, else in the verbatim form of the full tag ("!<tag:x>"),
// else not at all. Only the standard scalar tags change what a value reads
// as, and those are always shorthands, so a tag left out costs no value.
std::optional<std::string> WritableTag(std::string_view tag) {
  const auto plain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-_.:/~").find(c) != std::string_view::npos;
  };
  const auto uri = [&](char c) {
    return plain(c) || std::string_view("#;?@&=+$!*'()%").find(c) != std::string_view::npos;
  };
  if (tag.starts_with('!')) {
    std::string_view rest = tag.substr(tag.starts_with("!!") ? 2 : 1);
    // A named handle: "!handle!" before the suffix.
    if (const auto bang = rest.find('!');
        bang != std::string_view::npos && !tag.starts_with("!!")) {
      // For "!e!x" the rest is "e!x": the handle "e" is plain and is cut off with its "!", which
      // leaves the suffix "x" to be checked below.
      const std::string_view handle = rest.substr(0, bang);
      if (!handle.empty() && std::all_of(handle.begin(), handle.end(), plain)) {
        rest.remove_prefix(bang + 1);
      }
    }
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), plain)) return std::string(tag);
  }
  std::string full(tag);
  // The verbatim form holds a full tag, so the "!!" shorthand is expanded first. A lone "!" has no
  // suffix to write and gives nothing.
  if (tag.starts_with("!!")) full = "tag:yaml.org,2002:" + full.substr(2);
  if (full.empty() || full == "!" || !std::all_of(full.begin(), full.end(), uri))
    return std::nullopt;
  return "!<" + full + ">";
}

bool IsStandardScalarTag(std::string_view tag) {
  return tag == kStrTag || tag == kIntTag || tag == kFloatTag || tag == kBoolTag || tag == kNullTag;
}

// Each part ends in a space so that content can follow directly. The default tag is left out
// because the shape of the collection already implies it, and an empty tag writes nothing.
std::string Props(const YamlNode& node, std::string_view default_tag) {
  std::string out;
  if (!node.anchor.empty()) out += "&" + node.anchor + " ";
  if (!node.tag.empty() && node.tag != default_tag) {
    if (auto tag = WritableTag(node.tag)) out += *tag + " ";
  }
  return out;
}

std::string FlowText(const YamlNode& node);

// A key written without "? " must stay within 1024 characters; one that
// comes near (counted in bytes, never fewer) is written as an explicit key.
bool IsTooLongForImplicitKey(std::string_view text) { return text.size() > 1000; }

// Inside flow collections (written for complex keys) more characters take
// part in the syntax, so fewer texts stay plain.
bool IsPlainSafeIn(std::string_view s, bool in_flow) {
  return IsPlainSafe(s) && (!in_flow || s.find_first_of(":?#\"'") == std::string_view::npos);
}

std::string ScalarText(const YamlNode& node, bool in_flow = false) {
  if (node.kind == NodeKind::kAlias) return "*" + node.value;
  if (node.kind != NodeKind::kScalar) return FlowText(node);
  std::string out;
  if (!node.anchor.empty()) out += "&" + node.anchor + " ";
  const std::string& v = node.value;
  if (node.tag == kNullTag && v.empty()) return out + "null";
  // True when the text, written bare at this place, would come back with the same tag.
  const bool plain_resolves = IsPlainSafeIn(v, in_flow) && ResolvePlainScalarTag(v) == node.tag;
  if (node.style == ScalarStyle::kPlain && plain_resolves) return out + v;
  // Quoted text reads as a string, so a string needs no written tag.
  if (node.tag == kStrTag || node.tag.empty()) return out + DoubleQuoted(v);
  if (IsStandardScalarTag(node.tag)) {
    // A text that does not resolve to its own tag keeps the tag: a float with the text 12 is
    // written as !!float "12", since a bare 12 would read as an integer.
    return out + (plain_resolves ? v : node.tag + " " + DoubleQuoted(v));
  }
  const auto tag = WritableTag(node.tag);
  // A tag that cannot be written is dropped, and the quotes then keep the text from being read as
  // a number, a boolean or null.
  if (!tag) return out + DoubleQuoted(v);
  return out + *tag + " " + (IsPlainSafeIn(v, in_flow) ? v : DoubleQuoted(v));
}

std::string FlowText(const YamlNode& node) {
  if (node.kind == NodeKind::kScalar || node.kind == NodeKind::kAlias)
    return ScalarText(node, true);
  if (node.kind == NodeKind::kDocument) {
    return node.children.empty() ? "null" : FlowText(node.children.front());
  }
  const bool mapping = node.kind == NodeKind::kMapping;
  std::string out = Props(node, mapping ? kMapTag : kSeqTag);
  out += mapping ? "{" : "[";
  bool explicit_key = false;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const std::string text = FlowText(node.children[i]);
    // In a mapping, odd positions are values and get the colon, even ones start a new pair after a
    // comma. The children k, v, j, w give {k: v, j: w}.
    if (i > 0) out += mapping && i % 2 == 1 ? (explicit_key ? " : " : ": ") : ", ";
    if (mapping && i % 2 == 0) {
      // Remembered until the next round, where the value after an explicit key needs " : " in
      // place of ": ".
      explicit_key = IsTooLongForImplicitKey(text);
      if (explicit_key) out += "? ";
    }
    out += text;
  }
  out += mapping ? "}" : "]";
  return out;
}

// Block style has no notation for an empty collection, so those count as inline and are written as
// [] or {}.
bool IsBlockCollection(const YamlNode& node) {
  return (node.kind == NodeKind::kMapping || node.kind == NodeKind::kSequence) &&
         !node.children.empty();
}

void EmitBlock(std::string& out, const YamlNode& node, int indent);

// Writes `value` after "key:" or "-": inline when it fits on the line,
// otherwise on the following lines, indented.
void EmitAfterIndicator(std::string& out, const YamlNode& value, int indent, bool in_sequence) {
  if (!IsBlockCollection(value)) {
    out += " " + ScalarText(value) + "\n";
    return;
  }
  const std::string props = Props(value, value.kind == NodeKind::kMapping ? kMapTag : kSeqTag);
  // With a tag or an anchor this short form is not possible, because on the same line they would
  // belong to the first key and not to the whole mapping.
  if (in_sequence && props.empty()) {
    // "- " takes the place of the first line's indentation.
    std::string nested;
    // At indent 0 the item {k: v, j: w} gives "  k: v" and "  j: w". Cutting the first two
    // characters puts "k: v" right behind "- ", with "j: w" aligned below it.
    EmitBlock(nested, value, indent + 2);
    out += " " + nested.substr(static_cast<std::size_t>(indent + 2));
    return;
  }
  // Drops the final space that Props leaves, as the line ends here.
  if (!props.empty()) out += " " + props.substr(0, props.size() - 1);
  out += "\n";
  EmitBlock(out, value, indent + 2);
}

void EmitBlock(std::string& out, const YamlNode& node, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  switch (node.kind) {
    case NodeKind::kDocument:
      // A document without a child writes no text at all.
      if (node.children.empty()) return;
      EmitBlock(out, node.children.front(), indent);
      return;
    case NodeKind::kMapping:
      if (node.children.empty()) {
        out += pad + FlowText(node) + "\n";
        return;
      }
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const YamlNode& key = node.children[i];
        out += pad;
        const bool simple = key.kind == NodeKind::kScalar || key.kind == NodeKind::kAlias;
        const std::string key_text = simple ? ScalarText(key) : FlowText(key);
        if (simple && !IsTooLongForImplicitKey(key_text)) {
          out += key_text;
        } else {
          // An explicit key takes a line of its own, and the padding puts the colon of its value
          // under the question mark.
          out += "? " + key_text + "\n" + pad;
        }
        out += ":";
        EmitAfterIndicator(out, node.children[i + 1], indent, false);
      }
      // A last key without a value is still written and reads back with a null value.
      if (node.children.size() % 2 == 1) {
        out += pad + ScalarText(node.children.back()) + ":\n";
      }
      return;
    case NodeKind::kSequence:
      if (node.children.empty()) {
        out += pad + FlowText(node) + "\n";
        return;
      }
      for (const YamlNode& item : node.children) {
        out += pad + "-";
        EmitAfterIndicator(out, item, indent, true);
      }
      return;
    case NodeKind::kScalar:
    case NodeKind::kAlias:
      out += pad + ScalarText(node) + "\n";
      return;
  }
}

}  // namespace

std::string NodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kDocument:
      return "Document";
    case NodeKind::kSequence:
      return "Sequence";
    case NodeKind::kMapping:
      return "Mapping";
    case NodeKind::kScalar:
      return "Scalar";
    case NodeKind::kAlias:
      return "Alias";
  }
  // Reached only by a number outside the enumerators, for example 3, which gives "Unknown:3".
  return Format("Unknown:%d", static_cast<int>(kind));
}

// The style stays plain, yet the tag decides how it is written: the text 8036 with the string tag
// still comes out in quotes.
YamlNode YamlNode::Scalar(std::string value, std::string tag) {
  YamlNode node;
  node.kind = NodeKind::kScalar;
  node.value = std::move(value);
  node.tag = std::move(tag);
  return node;
}

YamlNode YamlNode::Mapping() {
  YamlNode node;
  node.kind = NodeKind::kMapping;
  // The tag sets this mapping apart from the untagged one that marks an empty tree.
  node.tag = std::string(kMapTag);
  return node;
}

std::string_view ResolvePlainScalarTag(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return kNullTag;
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return kBoolTag;
  }
  // Integers have to be tested first, since IsCoreFloat accepts bare digits such as "12" as well.
  if (IsCoreInt(text)) return kIntTag;
  if (IsCoreFloat(text)) return kFloatTag;
  return kStrTag;
}

// The missing tag is the mark IsEmptyTree looks for. A "{}" in the source gets the mapping tag and
// is therefore not an empty tree.
YamlNode EmptyTree() {
  YamlNode root;
  root.kind = NodeKind::kDocument;
  YamlNode mapping;
  mapping.kind = NodeKind::kMapping;
  root.children.push_back(std::move(mapping));
  return root;
}

bool IsEmptyTree(const YamlNode& root) {
  // Only the tag is looked at, so adding children alone does not change the answer; code that
  // fills such a tree has to set the tag too.
  return root.children.size() == 1 && root.children.front().tag.empty();
}

Result<YamlNode> ParseYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return EmptyTree();
  } catch (const YAML::Exception& e) {
    // Errors from yaml-cpp come as exceptions and are turned into a result here. Its marks count
    // from 0, hence the additions.
    return std::unexpected(Errorf(kInvalidArgument, "yaml: line %d, column %d: %s", e.mark.line + 1,
                                  e.mark.column + 1, e.msg));
  }
  YamlNode root = builder.TakeRoot();
  // A document without content ("---", or a lone null) counts as empty.
  if (root.children.empty() ||
      (root.children.size() == 1 && root.children.front().kind == NodeKind::kScalar &&
       root.children.front().tag == kNullTag)) {
    return EmptyTree();
  }
  return root;
}

std::string EmitYaml(const YamlNode& root) {
  std::string out;
  EmitBlock(out, root, 0);
  return out;
}

}  // namespace vantora::sysconfig
