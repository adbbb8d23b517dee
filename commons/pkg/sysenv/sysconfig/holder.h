// The system configuration: one space of dotted keys over the environment,
// "system.yaml" (and optional extra files) and a table of defaults, with
// decryption of encrypted values, the master and join keys, a masked dump of
// the effective configuration, and a poller that re-applies watched keys
// when the file changes.
#ifndef VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_HOLDER_H_
#define VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_HOLDER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/decode.h"
#include "commons/pkg/sysenv/sysconfig/value.h"

namespace vantora::sysconfig {

inline constexpr std::string_view kMasterKeyKey = "shared.security.masterKey";
inline constexpr std::string_view kJoinKeyKey = "shared.security.joinKey";
inline constexpr std::string_view kMasterKeyFileKey = "shared.security.masterKeyFile";
inline constexpr std::string_view kJoinKeyFileKey = "shared.security.joinKeyFile";
inline constexpr std::chrono::seconds kDefaultPollingInterval{2};
// The configuration and key files are small; a larger file is refused
// rather than read whole.
inline constexpr std::size_t kMaxConfigFileBytes = 16 << 20;

using KeyMatcherFunc = std::function<bool(std::string_view key)>;
// True when the key's last "."-separated segment ends in key, password,
// secret or token, in any letter case.
bool DefaultSecretKeyMatcher(std::string_view key);

// Run after every detected change of a watched file.
using UpdateListenersFunc = std::function<Status()>;

using DefaultValues = std::map<std::string, Value>;

// "KQ_" + the key with "." replaced by "_", upper-cased.
std::string KeyToEnvVarName(std::string_view key);

struct FileWatchConfig {
  // The watch tasks end with it, or when the holder is closed.
  Context context = Context::Background();
  // A key ending in "*" stands for every key that begins with what precedes.
  std::vector<std::string> updatable_keys;
  std::chrono::nanoseconds polling_interval = kDefaultPollingInterval;
  // Runs after every look at the file, on the watch's task; lets a caller
  // wait for the watch to have seen a change.
  std::function<void()> on_poll;
};

// The editable handle of a configuration file's in-memory tree.
class FileHandler {
 public:
  virtual ~FileHandler() = default;
  virtual bool Exists() const = 0;
  virtual ConfigValue GetValue(std::string_view key) const = 0;
  // Writes the tree back to the file atomically, keeping the file's mode;
  // nothing is written when the file would not change.
  virtual Status Save(const Context& ctx) = 0;
  virtual Status SetValue(std::string_view key, const Value& value) = 0;
};

class Holder {
 public:
  virtual ~Holder() = default;

  // The main file's handle; a handle that refuses every edit when the main
  // file failed to load.
  virtual std::shared_ptr<sysconfig::FileHandler> FileHandler() const = 0;
  // From the configuration or the key file, decrypted and trimmed.
  virtual Result<std::string> GetJoinKey() const = 0;
  // From the configuration or the key file, hex-decoded; cached once read.
  virtual Result<crypto::SecretKeyPtr> GetMasterKey() const = 0;
  // The key's value as a path below the product's var folder (absolute paths
  // as they are); the path must exist.
  virtual Result<std::string> GetPath(std::string_view key) const = 0;
  // The value as text, not decrypted.
  virtual Result<std::string> GetRawString(std::string_view key) const = 0;
  // "http://localhost:<router.entrypoints.internalPort>", port 8046 when
  // the key cannot be read.
  virtual std::string GetRouterBaseUrl() const = 0;
  // The value as text, decrypted with the master key when it is encrypted.
  virtual Result<std::string> GetString(std::string_view key) const = 0;
  virtual std::string GetStringOrDefault(std::string_view key, std::string_view fallback) const = 0;
  // One line per key, "<key> (<source>[: <details>]): <value>", secrets
  // shown as "*****".
  virtual std::string PrintableEffectiveConfig() const = 0;
  // Decodes every known key into the target.
  virtual Status Unmarshal(DecodeTarget& target) const = 0;
};

// Decodes the whole key space into a record that has a field table.
template <typename T>
Status UnmarshalInto(const Holder& holder, T& out) {
  RecordTarget<T> target(out);
  return holder.Unmarshal(target);
}

// Per secret key, what Encrypt did.
struct EncryptReport {
  std::map<std::string, std::string> keys_result;
  // "<key>: <outcome>" lines in ascending key order.
  std::string String() const;
};

// The holder that Load makes: besides the Holder operations it encrypts the
// plain secret values of the configuration.
class ConfigHolder : public Holder {
 public:
  // Encrypts plain secret values: those of the main file in its in-memory
  // tree (write it back with FileHandler()->Save), those of key files in the
  // files themselves.
  virtual Result<EncryptReport> Encrypt() = 0;
  // Ends the file watch and waits for its tasks (the destructor does the
  // same); the values stay readable.
  virtual void Close() = 0;
};

struct LoadOptions {
  DefaultValues default_values;
  std::string config_file_path;
  KeyMatcherFunc secret_key_matcher;
  log::LoggerPtr logger;
  std::optional<FileWatchConfig> file_watch_config;
  std::vector<UpdateListenersFunc> update_listeners;
  std::vector<std::string> additional_files;
};
using LoadOption = std::function<void(LoadOptions&)>;

// Copies the entries into the defaults; an entry replaces one of the same key.
LoadOption WithDefaultValues(DefaultValues values);
LoadOption WithLogger(log::LoggerPtr logger);
LoadOption WithUpdateListeners(std::vector<UpdateListenersFunc> listeners);
// An empty key list is a programming error and throws vantora::Panic; a zero
// interval means 2 seconds. `on_poll` as FileWatchConfig's.
LoadOption WithFileWatcher(const Context& ctx, std::vector<std::string> updatable_keys,
                           std::chrono::nanoseconds polling_interval,
                           std::function<void()> on_poll = nullptr);
// Extra files, looked up after the environment and before the main file.
LoadOption WithAdditionalFiles(std::vector<std::string> paths);

// Builds the holder. An extra file that cannot be added is logged and left
// out; a main file that exists but cannot be read or parsed fails the load
// with an error naming it (a missing one is an empty file).
Result<std::shared_ptr<ConfigHolder>> Load(const std::string& config_file_path,
                                           const std::vector<LoadOption>& options = {});

}  // namespace vantora::sysconfig

#endif  // VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_HOLDER_H_
