// The order-preserving YAML node tree of a configuration file. Scalars carry
// their tag resolved by the YAML 1.2 core schema, so that "8036" and 8036
// stay apart; the tree can be edited and written back.
#ifndef VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_YAML_NODE_H_
#define VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_YAML_NODE_H_

#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::sysconfig {

enum class NodeKind : int {
  kDocument = 1,
  kSequence = 2,
  kMapping = 4,
  kScalar = 8,
  kAlias = 16,
};

// "Document", "Sequence", "Mapping", "Scalar", "Alias", or "Unknown:<n>".
std::string NodeKindName(NodeKind kind);

enum class ScalarStyle { kPlain, kDoubleQuoted };

inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";

struct YamlNode {
  NodeKind kind = NodeKind::kScalar;
  // Short form for the standard tags ("!!str", "!!int"...), empty for the
  // mapping of an empty tree.
  std::string tag;
  std::string value;  // scalar text; anchor name for an alias
  ScalarStyle style = ScalarStyle::kPlain;
  std::string anchor;  // anchor defined on this node, if any
  // A mapping alternates key node and value node; a document holds one node.
  std::vector<YamlNode> children;
  int line = 0;  // 1-based line in the source, 0 when made in memory

  static YamlNode Scalar(std::string value, std::string tag);
  static YamlNode Mapping();
};

// The tag the core schema gives an untagged plain scalar: "!!null",
// "!!bool", "!!int", "!!float" or "!!str".
std::string_view ResolvePlainScalarTag(std::string_view text);

// A document root holding one mapping without children and without a tag.
YamlNode EmptyTree();
// True for the tree EmptyTree() makes (a root whose one child has no tag).
bool IsEmptyTree(const YamlNode& root);

// Parses the first document of `text` into a document root. A text without
// a document gives the empty tree. Syntax errors name line and column.
Result<YamlNode> ParseYaml(std::string_view text);

// Renders a document root (or any node) as block-style YAML.
std::string EmitYaml(const YamlNode& root);

}  // namespace vantora::sysconfig

#endif  // VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_YAML_NODE_H_
