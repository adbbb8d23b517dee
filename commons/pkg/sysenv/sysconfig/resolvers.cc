/*
 * Looks up dotted configuration keys in three kinds of source: environment variables, a table of
 * defaults and a YAML file held in memory as a node tree. A lookup yields a ConfigValue with the
 * value and its source, or None. Init loads the file tree, SetValue and Delete change it in
 * memory, and Save writes it back, so an edit stays in memory until then. A reader-writer lock
 * passed in from outside guards the tree: GetValue and Keys take it themselves, while the file
 * resolver's Lookup and AllKeys expect the caller to hold it.
 */
#include "commons/pkg/sysenv/sysconfig/resolvers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/osutil/osutil.h"

// POSIX leaves it to the program to declare this array, whose end is marked by a null pointer.
extern char** environ;  // NOLINT: POSIX

namespace vantora::sysconfig {
namespace {

ConfigValue Hit(Value value, ConfigSource source, std::string details, std::string origin) {
  ConfigValue v;
  v.value = std::move(value);
  v.source = source;
  v.source_details = std::move(details);
  v.origin = std::move(origin);
  return v;
}

// `last` is inclusive, so an error can name the path up to the part where a walk stopped: parts a,
// b, c with last 1 give "a.b".
std::string JoinParts(const std::vector<std::string>& parts, std::size_t last) {
  std::string out;
  for (std::size_t i = 0; i <= last && i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

Error KeyFoundButNoContentNodeError(std::string_view path) {
  return Errorf(kKeyFoundButNoContentNode, "key '%s' found but has no matching content node", path);
}

// The tag picks the type, not the look of the text: "12" under a string tag stays a string, as
// does text under a tag not handled here. Text that does not fit its tag is an error, not a
// fallback to string.
Result<Value> ConvertScalar(const YamlNode& node) {
  const std::string& text = node.value;
  if (node.tag == kNullTag) return Value();
  if (node.tag == kBoolTag) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
        text == "True") {
      return Value(true);
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
        text == "False") {
      return Value(false);
    }
    return std::unexpected(Errorf("cannot convert %q to a boolean", text));
  }
  if (node.tag == kIntTag) {
    std::string_view digits = text;
    // from_chars takes a leading minus but no plus, so the plus is removed by hand.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole text must be consumed, so "12ab" fails at the a, and a number too large for 64
    // bits fails through ec. The last test rejects "+-5", which would read as -5 once the plus is
    // gone.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
        (digits.size() != text.size() && digits.front() == '-')) {
      return std::unexpected(Errorf("cannot convert %q to a base-10 integer", text));
    }
    return Value(v);
  }
  if (node.tag == kFloatTag) {
    std::string_view t = text;
    double sign = 1;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
      sign = t.front() == '-' ? -1 : 1;
      t.remove_prefix(1);
    }
    // Compares the text without its sign, so "-.inf" gives negative infinity. The NaN test below
    // uses the full text, so a signed ".nan" does not match it and ends as an error.
    if (t == ".inf" || t == ".Inf" || t == ".INF") {
      return Value(sign * std::numeric_limits<double>::infinity());
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
      return Value(std::numeric_limits<double>::quiet_NaN());
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5x" leaves `end` short of the end.
    // Empty text needs its own test, because there `end` already equals the end.
    if (text.empty() || end != text.c_str() + text.size()) {
      return std::unexpected(Errorf("cannot convert %q to a float", text));
    }
    return Value(v);
  }
  return Value(text);
}

// Walks depth first and records the path of each leaf: {a: {b: 1, c: [2, 3]}} gives "a.b" and
// "a.c". A sequence counts as one leaf, and an empty mapping adds no key.
void CollectKeys(const YamlNode& node, const std::string& prefix, std::vector<std::string>& keys,
                 std::set<std::string>& seen, const log::Logger& logger) {
  switch (node.kind) {
    case NodeKind::kMapping:
      // Children of a mapping alternate between key and content. The bound `i + 1` passes over a
      // last key that has no content.
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const std::string& part = node.children[i].value;
        CollectKeys(node.children[i + 1], prefix.empty() ? part : prefix + "." + part, keys, seen,
                    logger);
      }
      return;
    case NodeKind::kSequence:
    case NodeKind::kScalar:
      // An empty prefix means the top node itself is no mapping, so there is no key to report.
      // `seen` drops repeated paths while `keys` keeps the order of the document.
      if (!prefix.empty() && seen.insert(prefix).second) keys.push_back(prefix);
      return;
    default:
      logger.Warningfc(Context::Background(),
                       "Unexpected node kind in config file while collecting config keys: %s, "
                       "ignoring.",
                       NodeKindName(node.kind));
  }
}

// Every CR LF becomes LF, empty lines go, each line loses its trailing
// white space and ends with LF.
std::string TrimEndOfLineWhitespace(std::string_view text) {
  std::string unix;
  unix.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix += text[i];
  }
  std::string out;
  std::size_t start = 0;
  while (start <= unix.size()) {
    auto end = unix.find('\n', start);
    if (end == std::string::npos) end = unix.size();
    std::string_view line = std::string_view(unix).substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      out += line;
      out += '\n';
    }
    // When no LF is left, `end` is the size and this step moves `start` past it, which ends the
    // loop.
    start = end + 1;
  }
  return out;
}

// Rewrites the tag along with the text for booleans, numbers and strings, because ConvertScalar
// chooses the type by tag. With the old tag left in place, a later lookup could fail or return
// another type.
void SetScalarNodeFromValue(YamlNode& node, const Value& value) {
  node.kind = NodeKind::kScalar;
  node.children.clear();
  node.value = ValueText(value);
  if (value.IsBool()) {
    node.tag = std::string(kBoolTag);
  } else if (value.IsInt()) {
    node.tag = std::string(kIntTag);
  } else if (value.IsFloat()) {
    node.tag = std::string(kFloatTag);
  } else if (value.IsNull()) {
    if (node.tag.empty()) {
      node.tag = std::string(kStrTag);
      node.style = ScalarStyle::kDoubleQuoted;
    }
  } else {
    // A node without a tag, such as one SetValue has just added, or one that held null gets double
    // quotes. Other nodes keep the style they had.
    if (node.tag.empty() || node.tag == kNullTag) node.style = ScalarStyle::kDoubleQuoted;
    node.tag = std::string(kStrTag);
  }
}

// A map is refused before the node is touched. A list replaces whatever the node held with a
// sequence of fresh scalar nodes.
Status SetNodeValue(YamlNode& node, const Value& value) {
  if (value.IsMap()) {
    return std::unexpected(
        Errorf("unsupported value type: %v (value: %v)", std::string("map"), value));
  }
  if (value.IsList()) {
    node.kind = NodeKind::kSequence;
    node.tag = std::string(kSeqTag);
    node.children.clear();
    for (const Value& item : value.AsList()) {
      YamlNode child;
      // A nested list or map is stored as its text, since Lookup accepts only scalars as items of
      // a sequence.
      SetScalarNodeFromValue(child, item.IsList() || item.IsMap() ? Value(ValueText(item)) : item);
      node.children.push_back(std::move(child));
    }
    return OkStatus();
  }
  // Null empties an existing sequence but leaves it a sequence, so a later Lookup returns an empty
  // list, not null.
  if (value.IsNull() && node.kind == NodeKind::kSequence) {
    node.children.clear();
    return OkStatus();
  }
  SetScalarNodeFromValue(node, value);
  return OkStatus();
}

}  // namespace

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty key gives one empty part. The
// result therefore has at least one element, and the tree walks go down at least one level.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

Error UnexpectedNodeKindError(std::string_view path, NodeKind expected, NodeKind actual) {
  return Errorf(kUnexpectedNodeKind,
                "unexpected node kind at key '%s'. expected '%v' but found '%v'", path,
                NodeKindName(expected), NodeKindName(actual));
}

std::vector<std::string> EnvironmentVariableResolver::AllKeys() const {
  std::vector<std::string> keys;
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry(*env);
    if (!entry.starts_with("KQ_")) continue;
    std::string name(entry.substr(0, entry.find('=')));
    for (char& c : name) {
      if (c == '_') c = '.';
    }
    // The prefix is three characters long before and after the replacement, so dropping three
    // leaves the key: KQ_LOG_LEVEL becomes "kq.log.level" and then "log.level".
    keys.push_back(ToLower(name).substr(3));
  }
  return keys;
}

// The value is returned as a string, without conversion to a number or boolean. A variable that is
// set but empty is a hit; only an unset one gives None.
ConfigValue EnvironmentVariableResolver::Lookup(std::string_view key) const {
  std::string name = KeyToEnvVarName(key);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return ConfigValue::None();
  // Must be built before `name` is moved into the result on the next line.
  std::string origin = std::string(kSourceEnvironment) + " " + name;
  return Hit(Value(std::string(value)), kSourceEnvironment, std::move(name), std::move(origin));
}

std::vector<std::string> DefaultValueResolver::AllKeys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [key, _] : values_) keys.push_back(key);
  return keys;
}

// A default whose value is null is still a hit; None means the key is not in the table.
ConfigValue DefaultValueResolver::Lookup(std::string_view key) const {
  const auto it = values_.find(std::string(key));
  if (it == values_.end()) return ConfigValue::None();
  return Hit(it->second, kSourceDefault, it->first, std::string(kSourceDefault));
}

// Reads nothing from disk; Init does that. The lock is dereferenced without a check, so it must
// not be null.
ConfigFileResolver::ConfigFileResolver(std::shared_ptr<SharedMutex> lock, std::string path,
                                       log::LoggerPtr logger)
    : lock_(std::move(lock)), path_(std::move(path)), logger_(std::move(logger)) {}

// A missing file is no error and leaves an empty tree.
Status ConfigFileResolver::Init(const Context& ctx) {
  if (!osutil::Exists(path_)) {
    WriterMutexLock lock(*lock_);
    root_ = EmptyTree();
    logger_->Infofc(ctx, "File does not exist: %s, file will be read when created", path_);
    return OkStatus();
  }
  logger_->Debugfc(ctx, "Resolved system configuration file path: %s", path_);
  auto text = osutil::ReadFile(path_, kMaxConfigFileBytes);
  if (!text) {
    return std::unexpected(Errorf("could not read config file '%s': %w", path_, text.error()));
  }
  auto tree = ParseYaml(*text);
  if (!tree) {
    return std::unexpected(Errorf("could not parse config file '%s': %w", path_, tree.error()));
  }
  // Reading and parsing come before the lock, so readers are not held up by them, and a failure in
  // either leaves the previous tree in place.
  WriterMutexLock lock(*lock_);
  root_ = std::move(*tree);
  return OkStatus();
}

// Goes down one level per key part and takes the first match among duplicates. `root_` must be
// set. The result points into the tree, so it is valid only while the caller holds the lock.
Result<const YamlNode*> ConfigFileResolver::FindContentNodeByKey(std::string_view key) const {
  if (root_->children.empty()) return std::unexpected(Error("empty file - no content found"));
  const std::vector<std::string> parts = SplitKey(key);
  const YamlNode* current = &root_->children.front();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const YamlNode* next = nullptr;
    const auto& children = current->children;
    // Steps by two to compare keys only, since the content of each key sits right after it. A
    // scalar has no children, so asking for "a.b" where a is a scalar ends as key not found.
    for (std::size_t j = 0; j < children.size(); j += 2) {
      if (children[j].kind != NodeKind::kScalar) {
        return std::unexpected(
            UnexpectedNodeKindError(JoinParts(parts, i), NodeKind::kScalar, children[j].kind));
      }
      if (children[j].value == parts[i]) {
        if (j + 1 >= children.size()) {
          return std::unexpected(KeyFoundButNoContentNodeError(JoinParts(parts, i)));
        }
        next = &children[j + 1];
        break;
      }
    }
    if (next == nullptr) return std::unexpected(NewConfigKeyNotFoundError(JoinParts(parts, i)));
    current = next;
  }
  return current;
}

// Failures do not reach the caller as errors: each becomes None with the message as its reason.
ConfigValue ConfigFileResolver::Lookup(std::string_view key) const {
  lock_->AssertReaderHeld();
  if (!root_) return ConfigValue::None("File content not loaded");
  auto node = FindContentNodeByKey(key);
  if (!node) return ConfigValue::None(node.error().Message());
  const YamlNode& n = **node;
  if (n.kind == NodeKind::kScalar) {
    auto value = ConvertScalar(n);
    if (!value) return ConfigValue::None(value.error().Message());
    return Hit(std::move(*value), kSourceFile, std::string(key), String());
  }
  if (n.kind == NodeKind::kSequence) {
    Value::List items;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      const YamlNode& item = n.children[i];
      // One item that is not a scalar, or that does not convert, makes the whole lookup None; no
      // partial list is returned.
      if (item.kind != NodeKind::kScalar) {
        return ConfigValue::None(
            UnexpectedNodeKindError(Format("%s[%d]", key, i), NodeKind::kScalar, item.kind)
                .Message());
      }
      auto value = ConvertScalar(item);
      if (!value) return ConfigValue::None(value.error().Message());
      items.push_back(std::move(*value));
    }
    return Hit(Value(std::move(items)), kSourceFile, std::string(key), String());
  }
  return ConfigValue::None(
      Format("key '%s' resolved as unexpected node kind: %s", key, NodeKindName(n.kind)));
}

std::vector<std::string> ConfigFileResolver::AllKeys() const {
  lock_->AssertReaderHeld();
  std::vector<std::string> keys;
  if (!root_ || root_->children.empty()) return keys;
  std::set<std::string> seen;
  CollectKeys(root_->children.front(), "", keys, seen, *logger_);
  return keys;
}

std::vector<std::string> ConfigFileResolver::Keys() const {
  ReaderMutexLock lock(*lock_);
  return AllKeys();
}

ConfigValue ConfigFileResolver::GetValue(std::string_view key) const {
  ReaderMutexLock lock(*lock_);
  return Lookup(key);
}

// Walks the tree as FindContentNodeByKey does, but adds the missing parts on the way. With only
// "a" present as a mapping, setting "a.b.c" adds b as a mapping and c as a scalar that then
// receives the value.
Status ConfigFileResolver::SetValue(std::string_view key, const Value& value) {
  WriterMutexLock lock(*lock_);
  const auto fail = [&](const Error& err) {
    return std::unexpected(Errorf("could not set value for key '%s': %v", key, err));
  };
  if (!root_) return fail(Error("File content not loaded"));
  if (root_->children.empty()) return fail(Error("empty file - no content found"));
  const std::vector<std::string> parts = SplitKey(key);
  YamlNode* current = &root_->children.front();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    YamlNode* next = nullptr;
    auto& children = current->children;
    for (std::size_t j = 0; j < children.size(); j += 2) {
      if (children[j].kind != NodeKind::kScalar) {
        return fail(
            UnexpectedNodeKindError(JoinParts(parts, i), NodeKind::kScalar, children[j].kind));
      }
      if (children[j].value == parts[i]) {
        if (j + 1 >= children.size())
          return fail(KeyFoundButNoContentNodeError(JoinParts(parts, i)));
        next = &children[j + 1];
        break;
      }
    }
    if (next == nullptr) {
      // Only a mapping can take a new key; anything else would make the
      // tree unwritable.
      if (current->kind != NodeKind::kMapping) {
        return fail(
            UnexpectedNodeKindError(JoinParts(parts, i), NodeKind::kMapping, current->kind));
      }
      children.push_back(YamlNode::Scalar(parts[i], std::string(kStrTag)));
      // Inner parts become mappings so that the next round can add to them. The last part starts
      // with an empty tag, which SetScalarNodeFromValue takes as the sign of a new node.
      children.push_back(i + 1 < parts.size() ? YamlNode::Mapping() : YamlNode::Scalar("", ""));
      // Taken only after both calls to push_back, since either may move the elements and leave an
      // earlier pointer dangling.
      next = &children.back();
    }
    current = next;
  }
  if (auto st = SetNodeValue(*current, value); !st) return fail(st.error());
  return OkStatus();
}

// A key that does not exist counts as already deleted and returns OK. The full path is found
// before anything is erased, so an error leaves the tree unchanged.
Status ConfigFileResolver::Delete(std::string_view key) {
  WriterMutexLock lock(*lock_);
  if (!root_ || root_->children.size() != 1) return OkStatus();
  const std::vector<std::string> parts = SplitKey(key);
  // For each part, the mapping searched and the position of the matched key.
  std::vector<std::pair<YamlNode*, std::size_t>> trail;
  YamlNode* current = &root_->children.front();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto& children = current->children;
    std::optional<std::size_t> found;
    for (std::size_t j = 0; j < children.size(); j += 2) {
      if (children[j].kind != NodeKind::kScalar) {
        return std::unexpected(
            UnexpectedNodeKindError(JoinParts(parts, i), NodeKind::kScalar, children[j].kind));
      }
      if (children[j].value == parts[i]) {
        found = j;
        break;
      }
    }
    if (!found) return OkStatus();
    if (*found + 1 >= children.size()) {
      return std::unexpected(KeyFoundButNoContentNodeError(JoinParts(parts, i)));
    }
    trail.emplace_back(current, *found);
    current = &children[*found + 1];
  }
  // Erases from the deepest level up, and goes on only while a mapping has become empty. Deleting
  // "a.b" from {a: {b: 1}, c: 2} removes b, then the emptied a, and stops because c remains. This
  // order keeps the pointers in `trail` valid, as each erase only destroys nodes below the
  // mappings still to be visited.
  for (std::size_t k = trail.size(); k-- > 0;) {
    auto& [mapping, pos] = trail[k];
    auto& children = mapping->children;
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(pos),
                   children.begin() + static_cast<std::ptrdiff_t>(pos) + 2);
    if (!children.empty()) break;
  }
  return OkStatus();
}

// A shared lock is enough, since the tree is only read, and it keeps writers out until the file is
// written.
Status ConfigFileResolver::Save(const Context& ctx) {
  ReaderMutexLock lock(*lock_);
  if (!root_ || IsEmptyTree(*root_)) return OkStatus();
  const std::string rendered = EmitYaml(*root_);
  struct stat st {};
  // The file must already exist: its mode is needed for the write below, so a failed stat ends the
  // save with an error.
  if (::stat(path_.c_str(), &st) != 0) {
    return std::unexpected(Errorf("stat %s: %s", path_, std::string(std::strerror(errno))));
  }
  auto current = osutil::ReadFile(path_, kMaxConfigFileBytes);
  if (!current) return std::unexpected(current.error());
  if (TrimEndOfLineWhitespace(rendered) == *current) return OkStatus();
  // The mask keeps the permission, set-ID and sticky bits of the existing file and drops the file
  // type bits that st_mode also holds.
  return osutil::AtomicWriteFileHelper(logger_).WriteFile(ctx, path_, rendered, st.st_mode & 07777);
}

}  // namespace vantora::sysconfig
