/*
 * Writes each configuration as a file named "effective-" plus its own name, in YAML, TOML or JSON.
 * ConfigPart makes one descriptor per file; the descriptor copies the configuration tree, masks it
 * with OmitPasswords, encodes the copy and writes the text. The encoders walk the tree recursively
 * and differ mainly in how they treat null and strings that look like other types.
 */
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "commons/pkg/core/format.h"
#include "commons/pkg/supportbundle/internal.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/yaml_node.h"

namespace vantora::supportbundle {
namespace {

using internal::kMask;

// Recurses in document order: each map or list is opened, filled by nested calls and closed on the
// same emitter. The emitter does not throw on misuse but records an error, which EncodeConfig
// checks once at the end.
void EmitYaml(YAML::Emitter& out, const sysconfig::Value& v) {
  if (v.IsMap()) {
    out << YAML::BeginMap;
    for (const auto& [key, item] : v.AsMap()) {
      out << YAML::Key << key << YAML::Value;
      EmitYaml(out, item);
    }
    out << YAML::EndMap;
  } else if (v.IsList()) {
    out << YAML::BeginSeq;
    for (const auto& item : v.AsList()) EmitYaml(out, item);
    out << YAML::EndSeq;
  } else if (v.IsString()) {
    // A text that a reader would take for a number, a flag or null is
    // quoted, so that the document reads back with the same types.
    const std::string& text = v.AsString();
    if (sysconfig::ResolvePlainScalarTag(text) != "!!str") out << YAML::DoubleQuoted;
    out << text;
  } else if (v.IsBool()) {
    out << v.AsBool();
  } else if (v.IsInt()) {
    out << v.AsInt();
  } else if (v.IsFloat()) {
    out << v.AsFloat();
  } else {
    out << YAML::Null;
  }
}

// ordered_json keeps keys in the order they are inserted, where the plain json type would sort
// them.
nlohmann::ordered_json ToJson(const sysconfig::Value& v) {
  if (v.IsMap()) {
    // Starting from an explicit object makes an empty map come out as {}; a default-constructed
    // value would be null. The list branch does the same to get [].
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, item] : v.AsMap()) out[key] = ToJson(item);
    return out;
  }
  if (v.IsList()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : v.AsList()) out.push_back(ToJson(item));
    return out;
  }
  if (v.IsString()) return v.AsString();
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt();
  if (v.IsFloat()) return v.AsFloat();
  return nullptr;
}

// TOML has no null: such entries are left out.
void AddToml(toml::array& out, const sysconfig::Value& v);
// The two overloads call each other for nested values, which is why the array one is declared
// first. A null matches no branch, so its key is never inserted.
void AddToml(toml::table& out, const std::string& key, const sysconfig::Value& v) {
  if (v.IsMap()) {
    toml::table inner;
    for (const auto& [k, item] : v.AsMap()) AddToml(inner, k, item);
    out.insert_or_assign(key, std::move(inner));
  } else if (v.IsList()) {
    toml::array inner;
    for (const auto& item : v.AsList()) AddToml(inner, item);
    out.insert_or_assign(key, std::move(inner));
  } else if (v.IsString()) {
    out.insert_or_assign(key, v.AsString());
  } else if (v.IsBool()) {
    out.insert_or_assign(key, v.AsBool());
  } else if (v.IsInt()) {
    out.insert_or_assign(key, v.AsInt());
  } else if (v.IsFloat()) {
    out.insert_or_assign(key, v.AsFloat());
  }
}
// A dropped null moves the later items up: [1, null, 3] becomes [1, 3].
void AddToml(toml::array& out, const sysconfig::Value& v) {
  if (v.IsMap()) {
    toml::table inner;
    for (const auto& [k, item] : v.AsMap()) AddToml(inner, k, item);
    out.push_back(std::move(inner));
  } else if (v.IsList()) {
    toml::array inner;
    for (const auto& item : v.AsList()) AddToml(inner, item);
    out.push_back(std::move(inner));
  } else if (v.IsString()) {
    out.push_back(v.AsString());
  } else if (v.IsBool()) {
    out.push_back(v.AsBool());
  } else if (v.IsInt()) {
    out.push_back(v.AsInt());
  } else if (v.IsFloat()) {
    out.push_back(v.AsFloat());
  }
}

Result<std::string> EncodeConfig(const sysconfig::Value& tree, ConfigFileType type) {
  switch (type) {
    case ConfigFileType::kYaml: {
      YAML::Emitter out;
      EmitYaml(out, tree);
      if (!out.good()) return std::unexpected(Errorf("yaml: %s", out.GetLastError()));
      return std::string(out.c_str()) + "\n";
    }
    case ConfigFileType::kToml: {
      toml::table table;
      // A TOML document is a table at its root, so only a map has entries to add here.
      if (tree.IsMap()) {
        for (const auto& [k, item] : tree.AsMap()) AddToml(table, k, item);
      }
      std::ostringstream out;
      out << table << "\n";
      return out.str();
    }
    case ConfigFileType::kJson:
      // Indents by one tab per level.
      return ToJson(tree).dump(1, '\t');
  }
  // Reached when the type holds a value that none of the cases names.
  return std::unexpected(
      Errorf("unsupported configuration file type with code: %d", static_cast<int>(type)));
}

class ConfigDescriptor : public AggregationDescriptor {
 public:
  explicit ConfigDescriptor(ConfigFile file) : file_(std::move(file)) {}

  // A failure is logged and success returned, because an error from here would make the aggregator
  // cancel the tasks of all other parts.
  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle,
                     const log::Logger& errors) override {
    auto written = Write(dir);
    if (!written) {
      errors.Errorfc(ctx, "Failed writing '%s' config for support bundle id '%s'; error: %+v",
                     file_.file_name, bundle.id, written.error());
    }
    return OkStatus();
  }

 private:
  Status Write(const std::string& dir) {
    // Masking works on a copy, so the stored configuration keeps its real values. It has to come
    // before encoding, since afterwards the keys are no longer available to match.
    sysconfig::Value tree = file_.effective_config;
    OmitPasswords(tree);
    auto text = EncodeConfig(tree, file_.file_type);
    if (!text) return std::unexpected(text.error());
    return internal::WriteFileContent(dir + "/" + Format("effective-%s", file_.file_name), *text);
  }

  ConfigFile file_;
};

class ConfigPart : public PartAggregator {
 public:
  explicit ConfigPart(std::vector<ConfigFile> files) : files_(std::move(files)) {}
  Result<std::vector<DescriptorPtr>> Descriptors() override {
    std::vector<DescriptorPtr> out;
    // Each descriptor gets its own copy of the file entry, so tasks running at the same time share
    // no tree.
    for (const auto& f : files_) out.push_back(std::make_shared<ConfigDescriptor>(f));
    return out;
  }
  std::string DirName() const override { return "conf"; }

 private:
  std::vector<ConfigFile> files_;
};

}  // namespace

// Changes the tree in place. A string is replaced when the matcher accepts the key directly above
// it; maps and lists are descended at any depth, so a matching key inside a list of maps is found
// too.
void OmitPasswords(sysconfig::Value& tree) {
  if (tree.IsMap()) {
    for (auto& [key, value] : tree.AsMap()) {
      if (value.IsString() && sysconfig::DefaultSecretKeyMatcher(key)) {
        value = sysconfig::Value(std::string(kMask));
      }
      // This also runs on a value that has just been masked, which is harmless: a string is
      // neither a map nor a list.
      OmitPasswords(value);
    }
  } else if (tree.IsList()) {
    // Lists are walked through a copy: Value hands out lists read-only.
    sysconfig::Value::List items = tree.AsList();
    for (auto& item : items) OmitPasswords(item);
    // Without this assignment the masking would stay in the copy and be lost.
    tree = sysconfig::Value(std::move(items));
  }
}

namespace internal {
PartPtr NewConfigPart(std::vector<ConfigFile> files) {
  return std::make_shared<ConfigPart>(std::move(files));
}
}  // namespace internal

}  // namespace vantora::supportbundle
