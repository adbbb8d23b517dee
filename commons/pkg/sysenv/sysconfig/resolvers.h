// The sources of the system configuration: the environment, the defaults
// and YAML files. Internal to the holder.
#ifndef VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_RESOLVERS_H_
#define VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_RESOLVERS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/value.h"
#include "commons/pkg/sysenv/sysconfig/yaml_node.h"

namespace vantora::sysconfig {

class ValueResolver {
 public:
  virtual ~ValueResolver() = default;
  // A name for messages.
  virtual std::string String() const = 0;
  virtual std::vector<std::string> AllKeys() const = 0;
  // Source "None" when the key is not there. File sources answer without
  // locking: the caller holds the holder's lock, or is the only writer.
  virtual ConfigValue Lookup(std::string_view key) const = 0;
  virtual Status Init(const Context& ctx) = 0;
  virtual ConfigSource Source() const = 0;
};

class EnvironmentVariableResolver final : public ValueResolver {
 public:
  std::string String() const override { return std::string(kSourceEnvironment); }
  // The caller holds the lock, at least for reading.
  std::vector<std::string> AllKeys() const override;
  ConfigValue Lookup(std::string_view key) const override;
  // AllKeys for a caller that does not hold the lock.
  std::vector<std::string> Keys() const;
  Status Init(const Context&) override { return OkStatus(); }
  ConfigSource Source() const override { return kSourceEnvironment; }
};

class DefaultValueResolver final : public ValueResolver {
 public:
  explicit DefaultValueResolver(DefaultValues values) : values_(std::move(values)) {}
  std::string String() const override { return std::string(kSourceDefault); }
  // The caller holds the lock, at least for reading.
  std::vector<std::string> AllKeys() const override;
  ConfigValue Lookup(std::string_view key) const override;
  // AllKeys for a caller that does not hold the lock.
  std::vector<std::string> Keys() const;
  Status Init(const Context&) override { return OkStatus(); }
  ConfigSource Source() const override { return kSourceDefault; }

 private:
  const DefaultValues values_;  // a private copy, fixed at load
};

// Walk errors of a file tree.
inline constexpr ErrorKind kUnexpectedNodeKind{"unexpected node kind"};
inline constexpr ErrorKind kKeyFoundButNoContentNode{"key found but no content node"};
Error UnexpectedNodeKindError(std::string_view path, NodeKind expected, NodeKind actual);

class ConfigFileResolver final : public ValueResolver, public FileHandler {
 public:
  // `lock` is the holder's lock, shared by every file source of the holder.
  ConfigFileResolver(std::shared_ptr<SharedMutex> lock, std::string path, log::LoggerPtr logger);

  std::string String() const override { return "File(" + path_ + ")"; }
  // The caller holds the lock, at least for reading.
  std::vector<std::string> AllKeys() const override;
  ConfigValue Lookup(std::string_view key) const override;
  // AllKeys for a caller that does not hold the lock.
  std::vector<std::string> Keys() const;
  // Reads and parses the file; a missing file gives the empty tree.
  Status Init(const Context& ctx) override;
  ConfigSource Source() const override { return kSourceFile; }

  bool Exists() const override { return true; }
  ConfigValue GetValue(std::string_view key) const override;
  Status Save(const Context& ctx) override;
  Status SetValue(std::string_view key, const Value& value) override;
  // Removes the key, and every mapping it leaves empty on the way up.
  Status Delete(std::string_view key);

  const std::string& path() const { return path_; }

 private:
  Result<const YamlNode*> FindContentNodeByKey(std::string_view key) const REQUIRES_SHARED(*lock_);

  const std::shared_ptr<SharedMutex> lock_;
  const std::string path_;
  const log::LoggerPtr logger_;
  std::optional<YamlNode> root_ GUARDED_BY(*lock_);
};

class NoopFileHandler final : public FileHandler {
 public:
  bool Exists() const override { return false; }
  ConfigValue GetValue(std::string_view) const override {
    return ConfigValue::None("file does not exist");
  }
  Status Save(const Context&) override { return std::unexpected(Error("file does not exist")); }
  Status SetValue(std::string_view, const Value&) override {
    return std::unexpected(Error("file does not exist"));
  }
};

std::vector<std::string> SplitKey(std::string_view key);

}  // namespace vantora::sysconfig

#endif  // VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_RESOLVERS_H_
