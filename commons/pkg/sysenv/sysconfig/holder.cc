/*
 * Loads the configuration from environment variables, files and defaults, and answers lookups,
 * decryption and encryption on the merged result. Load builds the ordered list of resolvers in a
 * shared HolderCore, wraps it in ConfigHolderImpl and starts the file watches last. Single lookups
 * run through RawLookup and Resolve; whole-tree work goes through AllKeys and ResolveAll. The
 * core's lock guards the sources and is held only while reading them, not while decrypting,
 * logging or reading key files, and the master key cache and the set of reported values have their
 * own mutexes.
 */
#include "commons/pkg/sysenv/sysconfig/holder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/encrypt.h"
#include "commons/pkg/sysenv/home/home.h"
#include "commons/pkg/sysenv/sysconfig/resolvers.h"
#include "commons/pkg/sysenv/sysconfig/watch.h"
#include "commons/pkg/utils/fileutil/path.h"
#include "commons/pkg/utils/osutil/osutil.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::sysconfig {
namespace {

// Everything before the first "." becomes "shared".
std::string ToSharedKey(std::string_view key) {
  const auto dot = key.find('.');
  // A key without a dot, or with an empty first part, has no shared form and is returned
  // unchanged, which Resolve takes as "no second lookup". "router.entrypoints.internalPort"
  // becomes "shared.entrypoints.internalPort".
  if (dot == std::string_view::npos || dot == 0) return std::string(key);
  return "shared" + std::string(key.substr(dot));
}

bool IsAllLower(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

// A text value and where it was read from.
struct SourcedText {
  std::string text;
  // For messages only: the origin given by the source, or "file '...'" when the text came from a
  // key file.
  std::string where;
};

// The configuration state lives in the shared core, which the watch tasks receive as well; the
// holder itself owns only the means to stop those tasks and wait for them.
class ConfigHolderImpl final : public ConfigHolder {
 public:
  explicit ConfigHolderImpl(std::shared_ptr<HolderCore> core) : core_(std::move(core)) {}
  ~ConfigHolderImpl() override { Close(); }

  // The watch tasks' context: a child of the watch configuration's, ended by
  // Close at the latest.
  Context StartWatching(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    // Kept for Close. A second call would replace the function, and the first context could then
    // no longer be ended from here.
    stop_watch_ = std::move(cancel);
    return ctx;
  }
  TaskGroup& watch_tasks() { return watch_tasks_; }

  void Close() override {
    // Cancelling has to come before waiting, as the watches would otherwise run on until their
    // parent context ends. Without a watch configuration the function is empty and there is
    // nothing to stop.
    if (stop_watch_) stop_watch_();
    watch_tasks_.Wait();
  }

  std::shared_ptr<sysconfig::FileHandler> FileHandler() const override {
    ReaderMutexLock lock(*core_->lock);
    // The shared pointer is copied under the lock, so the caller can use the handler after the
    // lock is released.
    return core_->file_handler;
  }

  Result<std::string> GetRawString(std::string_view key) const override {
    auto v = RawLookup(key);
    if (!v) return std::unexpected(v.error());
    return std::move(v->text);
  }

  Result<std::string> GetString(std::string_view key) const override {
    auto raw = RawLookup(key);
    if (!raw) return std::unexpected(raw.error());
    // The source goes along so that a failed decryption can be traced to the place the value came
    // from.
    return DecryptIfNeeded(key, raw->where, std::move(raw->text));
  }

  std::string GetStringOrDefault(std::string_view key, std::string_view fallback) const override {
    auto v = GetString(key);
    // The fallback covers each failure of GetString, so a key that is present with a null value
    // gets it too.
    return v ? std::move(*v) : std::string(fallback);
  }

  Result<std::string> GetPath(std::string_view key) const override { return ResolvePath(key, key); }

  Result<crypto::SecretKeyPtr> GetMasterKey() const override {
    {
      // The mutex covers only the cache and is released before the lookup and the file read. Two
      // first callers may both decode the key; the check at the end keeps the first stored one,
      // and both return that.
      MutexLock lock(core_->master_key_mu);
      if (core_->master_key_cache) return core_->master_key_cache;
    }
    auto text = StringFromPropertyOrFile(kMasterKeyKey);
    if (!text) return std::unexpected(text.error());
    const std::string_view trimmed = strutil::TrimSpace(text->text);
    // A blank value is not an error and yields a key made from an empty text. It is not cached, so
    // a key supplied later is picked up by the next call.
    if (trimmed.empty()) {
      core_->logger->Debugfc(Context::Background(), "Loaded empty master key value");
      return crypto::NewSecretKey("");
    }
    auto key = crypto::DecodeSecretKeyFromHex(trimmed);
    if (!key) {
      return std::unexpected(Errorf(kInvalidArgument, "invalid hex value of key '%s' from %s: %w",
                                    kMasterKeyKey, text->where, key.error()));
    }
    MutexLock lock(core_->master_key_mu);
    if (!core_->master_key_cache) core_->master_key_cache = *key;
    return core_->master_key_cache;
  }

  Result<std::string> GetJoinKey() const override {
    auto text = StringFromPropertyOrFile(kJoinKeyKey);
    if (!text) return std::unexpected(text.error());
    // Key files usually end with a line break, which would hide the
    // encrypted form from the decryption.
    return std::string(strutil::TrimSpace(
        DecryptIfNeeded(kJoinKeyKey, text->where, std::string(strutil::TrimSpace(text->text)))));
  }

  std::string GetRouterBaseUrl() const override {
    auto port = GetString("router.entrypoints.internalPort");
    return Format("http://localhost:%s", port ? *port : std::string("8046"));
  }

  std::string PrintableEffectiveConfig() const override {
    const ResolveReport report = ResolveAll();
    std::string out;
    bool first = true;
    for (const auto& [key, v] : report.values) {
      if (!first) out += '\n';
      first = false;
      // Details are left out when empty or equal to the key, since they would add nothing to the
      // line.
      const std::string details =
          !v.source_details.empty() && v.source_details != key ? ": " + v.source_details : "";
      // Secrets are masked whether or not they are stored encrypted. With the default matcher a
      // key ending in "File" is no secret, so its path is printed.
      if (core_->is_secret(key)) {
        out += Format("%s (%s%s): %v", key, v.source, details, std::string("*****"));
      } else {
        out += Format("%s (%s%s): %v", key, v.source, details, v.value);
      }
    }
    return out;
  }

  Status Unmarshal(DecodeTarget& target) const override {
    const ResolveReport report = ResolveAll();
    crypto::SecretKeyPtr master_key;
    // A missing or invalid master key does not end the decoding; the values are then passed on as
    // stored.
    if (auto key = GetMasterKey()) master_key = *key;
    Value::Map tree;
    std::map<std::string, KeyOrigin> origins;
    for (const auto& [key, v] : report.values) {
      // Each dotted key is unfolded into nested maps: "a.b.c" walks or creates "a" and "b" and
      // puts the value under "c".
      const std::vector<std::string> parts = SplitKey(key);
      Value::Map* current = &tree;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Sections are lowered so that "Router.x" and "router.y" share one map. The last part
        // keeps its spelling, which the decoding of records matches without regard to case.
        auto [it, inserted] = current->try_emplace(ToLower(parts[i]), Value::Map{});
        // Reached when a section name already holds a plain value: with "a" set to 5, the key
        // "a.b" has nowhere to go.
        if (!it->second.IsMap()) {
          std::string parent;
          for (std::size_t j = 0; j <= i; ++j) parent += (j > 0 ? "." : "") + parts[j];
          return std::unexpected(
              Errorf(kInvalidArgument,
                     "invalid configuration. While trying to populate config value for key "
                     "'%s', found a value for a parent key '%s': %v",
                     key, parent, it->second));
        }
        current = &it->second.AsMap();
      }
      // Recorded under the lower-case key because DecodeContext::Fail looks it up that way; the
      // entry keeps the spelling of the source for display.
      origins[ToLower(key)] = KeyOrigin{key, v.origin};
      // A null is left out of the tree, so the record field keeps the value it had before the
      // decoding.
      if (v.value.IsNull()) continue;
      Value value = v.value;
      if (value.IsString() && master_key) {
        value = DecryptWith(master_key, key, v.origin, value.AsString());
      }
      auto [it, inserted] = current->try_emplace(parts.back(), std::move(value));
      if (!inserted) {
        // A key below this one was met first (its casing sorted earlier):
        // keeping either would silently drop the other.
        return std::unexpected(Errorf(kInvalidArgument,
                                      "invalid configuration. Config key '%s' holds both a value "
                                      "and keys below it",
                                      key));
      }
    }
    // Skipped nulls can leave a section without entries. At the top level such sections are
    // dropped, and the target sees them as absent; the loop does not look at deeper maps. erase
    // returns the next position, so the iterator advances in just one of the branches.
    for (auto it = tree.begin(); it != tree.end();) {
      if (it->second.IsMap() && it->second.AsMap().empty()) {
        it = tree.erase(it);
      } else {
        ++it;
      }
    }
    return target.Decode(tree, DecodeContext(&origins));
  }

  Result<EncryptReport> Encrypt() override;

 private:
  // The lookup in four stages; the caller holds the lock shared.
  ConfigValue Resolve(std::string_view key) const REQUIRES_SHARED(*core_->lock) {
    const auto search = [&](std::string_view k) -> std::optional<ConfigValue> {
      // The resolvers are asked in the order Load added them and the first hit wins. Defaults are
      // passed over here, judged both by resolver and by the value's own source, so that they
      // cannot hide a shared setting.
      for (const auto& r : core_->resolvers) {
        if (r->Source() == kSourceDefault) continue;
        ConfigValue v = r->Lookup(k);
        if (v.Found() && v.source != kSourceDefault) return v;
      }
      return std::nullopt;
    };
    if (auto v = search(key)) return std::move(*v);
    const std::string shared = ToSharedKey(key);
    if (shared != key) {
      // A shared key that is set in a real source beats a default for the exact key:
      // "shared.logLevel" from a file is used for "router.logLevel" even when the latter has a
      // default.
      if (auto v = search(shared)) return std::move(*v);
    }
    for (const auto& r : core_->resolvers) {
      if (r->Source() != kSourceDefault) continue;
      ConfigValue v = r->Lookup(key);
      if (v.Found()) return v;
      // Within the defaults the exact key is again tried before the shared one. The loop ends
      // after the first default resolver.
      if (shared != key) {
        v = r->Lookup(shared);
        if (v.Found()) return v;
      }
      break;
    }
    return ConfigValue::None();
  }

  Result<SourcedText> RawLookup(std::string_view key) const {
    ConfigValue v;
    {
      ReaderMutexLock lock(*core_->lock);
      // The value is copied out under the shared lock, so turning it into text needs no lock.
      v = Resolve(key);
    }
    if (!v.Found()) return std::unexpected(NewConfigKeyNotFoundError(std::string(key)));
    // Null is reported differently from absent because StringFromPropertyOrFile falls back to a
    // file only for an absent key.
    if (v.value.IsNull()) return std::unexpected(NewConfigNilValueError(std::string(key)));
    return SourcedText{ValueText(v.value), v.origin};
  }

  std::string DecryptIfNeeded(std::string_view key, const std::string& where,
                              std::string value) const {
    auto master_key = GetMasterKey();
    // Without a usable master key the value is returned as stored, and the error is not passed on.
    if (!master_key) return value;
    return DecryptWith(*master_key, key, where, std::move(value));
  }

  // The plain text of an encrypted value, or the value as stored. A value in
  // an encrypted form that does not decrypt is kept too, but said so once:
  // otherwise a wrong master key only shows as a failed login much later.
  std::string DecryptWith(const crypto::SecretKeyPtr& master_key, std::string_view key,
                          const std::string& where, std::string value) const {
    auto plain = crypto::Decrypt(value, master_key);
    if (plain) return std::move(*plain);
    // This kind of error marks a value that is not in the encrypted form at all, the normal case
    // for plain settings, so it passes silently.
    if (!plain.error().Is(crypto::kNotEncodedEncryption)) {
      bool first = false;
      {
        MutexLock lock(core_->undecryptable_mu);
        // The value is part of the entry, so the same key is reported again once its value
        // changes. The mutex is released before logging.
        first = core_->undecryptable.insert(std::string(key) + "\n" + value).second;
      }
      if (first) {
        core_->logger->Warningfc(Context::Background(),
                                 "Could not decrypt the value of config key '%s' from %s, using "
                                 "it as stored: %v",
                                 key, where, plain.error());
      }
    }
    return value;
  }

  // The path named by `path_key`, below the product's var folder unless
  // absolute; `require_existing` adds the existence test.
  Result<std::string> PathOf(std::string_view path_key, std::string_view shown_key,
                             bool require_existing) const {
    auto raw = GetRawString(path_key);
    if (!raw) return raw;
    std::string path = *raw;
    // A relative path such as "etc/security/master.key" becomes
    // "/opt/p/var/etc/security/master.key" when the var folder is "/opt/p/var". An absolute path
    // is returned as written.
    if (!path.starts_with("/")) {
      auto var_dir = home::ResolveProductVarDir();
      if (!var_dir) {
        return std::unexpected(Errorf(
            "could not resolve file path for key '%s': %s", shown_key,
            Format("could not resolve path for relative file '%s': %s", *raw, var_dir.error())));
      }
      path = fileutil::CleanPath(*var_dir + "/" + *raw);
    }
    if (require_existing && !osutil::Exists(path)) {
      // A missing file is reported as a missing key, so callers handle "no value" and "no file"
      // alike. The message names `shown_key`, the key that was asked for, not the one holding the
      // path.
      return std::unexpected(NewConfigKeyNotFoundError(
          std::string(shown_key),
          Format("failed resolving '%s' key; file does not exist: %s", shown_key, path)));
    }
    return path;
  }

  Result<std::string> ResolvePath(std::string_view path_key, std::string_view shown_key) const {
    return PathOf(path_key, shown_key, true);
  }

  Result<SourcedText> StringFromPropertyOrFile(std::string_view key) const {
    auto raw = RawLookup(key);
    if (raw) return raw;
    // A key explicitly set to null stops here instead of falling back to the file.
    if (raw.error().Is(kConfigNilValue)) return std::unexpected(raw.error());
    // The file's path is held by the key with "File" appended, so "joinKey" is read through
    // "joinKeyFile". The error still names the key without the suffix.
    auto path = ResolvePath(std::string(key) + "File", key);
    if (!path) return std::unexpected(path.error());
    auto content = osutil::ReadFile(*path, kMaxConfigFileBytes);
    if (!content) {
      return std::unexpected(
          Errorf("failed resolving key '%s'; could not read value from file '%s': %s", key, *path,
                 content.error()));
    }
    return SourcedText{std::move(*content), "file '" + *path + "'"};
  }

  // Every key of every source, merged without regard to case; the caller
  // must not hold the lock.
  std::vector<std::string> AllKeys() const {
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> dropped;
    {
      ReaderMutexLock lock(*core_->lock);
      // Maps the lower-case key to its position in `keys`, so that a better spelling can replace
      // an earlier one in place.
      std::unordered_map<std::string, std::size_t> index;
      for (const auto& r : core_->resolvers) {
        for (std::string& key : r->AllKeys()) {
          const std::string lower = ToLower(key);
          const auto it = index.find(lower);
          if (it == index.end()) {
            index.emplace(lower, keys.size());
            keys.push_back(std::move(key));
          } else if (IsAllLower(keys[it->second])) {
            keys[it->second] = std::move(key);
          } else if (keys[it->second] != key) {
            dropped.emplace_back(std::move(key), keys[it->second]);
          }
        }
      }
    }
    // Logged after the block above has released the lock.
    for (const auto& [key, kept] : dropped) {
      core_->logger->Debugfc(Context::Background(),
                             "Key '%s' is ignored since it already exists with different casing: "
                             "'%s'",
                             key, kept);
    }
    // The order is by bytes, with capitals first, and Unmarshal depends on it for its two conflict
    // checks. "a" sorts before "a.b" and fails as a parent value, while "A.b" sorts before "a" and
    // fails when "a" is inserted.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  ResolveReport ResolveAll() const {
    // AllKeys takes the lock itself, so it must run before the lock below. In between, a source
    // may change and lose a key, which then ends up in `missing`.
    const std::vector<std::string> keys = AllKeys();
    ResolveReport report;
    std::vector<std::string> missing;
    {
      ReaderMutexLock lock(*core_->lock);
      // All values are resolved under one hold of the lock, so the report does not mix the states
      // before and after a reload.
      for (const std::string& key : keys) {
        ConfigValue v = Resolve(key);
        if (v.Found()) {
          report.values.emplace(key, std::move(v));
        } else {
          missing.push_back(key);
        }
      }
    }
    for (const std::string& key : missing) {
      core_->logger->Warningfc(Context::Background(),
                               "Could not resolve config value for key '%s', although it was "
                               "just returned as part of all keys... Ignoring.",
                               key);
    }
    return report;
  }

  std::string EncryptKeyValue(const std::string& key, const crypto::EncryptFunc& encrypt,
                              const crypto::SecretKeyPtr& master_key);
  std::string EncryptKeyFile(const std::string& key, const crypto::EncryptFunc& encrypt,
                             const crypto::SecretKeyPtr& master_key);

  const std::shared_ptr<HolderCore> core_;
  // Empty unless StartWatching has run, hence the test in Close.
  CancelFunc stop_watch_;
  TaskGroup watch_tasks_;
};

// The outcome of encrypting one value: `read` gives it, `store` keeps the
// encrypted form.
std::string EncryptValueIfNeeded(const Result<std::string>& read,
                                 const crypto::EncryptFunc& encrypt,
                                 const crypto::SecretKeyPtr& master_key,
                                 const std::function<Status(const std::string&)>& store) {
  if (!read) return read.error().Message();
  // A trial decryption decides whether there is work to do, so running the encryption again with
  // the same key leaves the value alone.
  if (crypto::Decrypt(*read, master_key)) return "already encrypted";
  auto encrypted = encrypt(*read);
  if (!encrypted) return "content could not be encrypted. Error: " + encrypted.error().Message();
  if (auto st = store(*encrypted); !st) {
    return "could not update value. Error: " + st.error().Message();
  }
  return "encrypted successfully";
}

std::string ConfigHolderImpl::EncryptKeyValue(const std::string& key,
                                              const crypto::EncryptFunc& encrypt,
                                              const crypto::SecretKeyPtr& master_key) {
  auto handler = FileHandler();
  // Only the file handler is asked, not the full lookup, because the encrypted text can be written
  // back to the config file alone. A secret set by an environment variable gives the message
  // below.
  const ConfigValue v = handler->GetValue(key);
  if (!v.Found()) return "does not exist in the config file";
  if (!v.value.IsString()) return "ignored, not a string value";
  return EncryptValueIfNeeded(
      v.value.AsString(), encrypt, master_key,
      [&](const std::string& encrypted) { return handler->SetValue(key, Value(encrypted)); });
}

std::string ConfigHolderImpl::EncryptKeyFile(const std::string& key,
                                             const crypto::EncryptFunc& encrypt,
                                             const crypto::SecretKeyPtr& master_key) {
  // Existence is not required here, so a missing file shows up as the read error, placed after its
  // path in the outcome.
  auto path = PathOf(key, key, false);
  if (!path) return path.error().Message();
  const auto store = [&](const std::string& encrypted) -> Status {
    struct stat st {};
    // The file's permission bits are read first and handed to the writer, so that a key file
    // readable by its owner only does not become more widely readable.
    if (::stat(path->c_str(), &st) != 0) {
      return std::unexpected(
          Errorf("could not read file info. Cause: %v",
                 Format("stat %s: %s", *path, std::string(std::strerror(errno)))));
    }
    // Replaced as a whole, so that a failure never leaves a key half written.
    auto written = osutil::AtomicWriteFileHelper(core_->logger)
                       .WriteFile(Context::Background(), *path, encrypted, st.st_mode & 07777);
    if (!written)
      return std::unexpected(Errorf("could not update file. Cause: %v", written.error()));
    return OkStatus();
  };
  return "file '" + *path + "' - " +
         EncryptValueIfNeeded(osutil::ReadFile(*path, kMaxConfigFileBytes), encrypt, master_key,
                              store);
}

// Problems with the master key end the whole run, whereas those of a single key become its text in
// the report and the loop goes on.
Result<EncryptReport> ConfigHolderImpl::Encrypt() {
  auto master_key = GetMasterKey();
  if (!master_key) return std::unexpected(master_key.error());
  auto encrypt = crypto::EncryptFuncBySecretKey(*master_key);
  if (!encrypt) return std::unexpected(encrypt.error());
  EncryptReport report;
  for (const std::string& key : AllKeys()) {
    const bool is_file = ToLower(key).ends_with("file");
    // The four letters of "File" are cut off so that the matcher judges the key itself:
    // "security.joinKeyFile" is tested as "security.joinKey" and counts as a secret.
    const std::string base = is_file ? key.substr(0, key.size() - 4) : key;
    // The master key is left out since it has to stay readable to decrypt the others.
    if (EqualsIgnoreCase(base, kMasterKeyKey) || !core_->is_secret(base)) continue;
    report.keys_result[key] = is_file ? EncryptKeyFile(key, *encrypt, *master_key)
                                      : EncryptKeyValue(key, *encrypt, *master_key);
  }
  return report;
}

}  // namespace

bool DefaultSecretKeyMatcher(std::string_view key) {
  const auto dot = key.rfind('.');
  // Only the last part counts, in any casing: "security.joinKey" matches while
  // "password.minLength" does not.
  const std::string last = ToLower(dot == std::string_view::npos ? key : key.substr(dot + 1));
  return last.ends_with("key") || last.ends_with("password") || last.ends_with("secret") ||
         last.ends_with("token");
}

std::string KeyToEnvVarName(std::string_view key) {
  std::string name = "KQ_";
  name.reserve(key.size() + 3);
  for (char c : key) {
    // "router.logLevel" gives "KQ_ROUTER_LOGLEVEL". The way back is not unique, as the casing is
    // lost and "a.b" and "a_b" share a name.
    name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

std::string EncryptReport::String() const {
  std::string out;
  bool first = true;
  for (const auto& [key, outcome] : keys_result) {
    if (!first) out += '\n';
    first = false;
    out += key + ": " + outcome;
  }
  return out;
}

LoadOption WithDefaultValues(DefaultValues values) {
  return [values = std::move(values)](LoadOptions& opts) {
    // Entries are overwritten one by one, so a later option wins, also over the defaults that Load
    // sets beforehand.
    for (const auto& [key, value] : values) opts.default_values[key] = value;
  };
}

LoadOption WithLogger(log::LoggerPtr logger) {
  // The logger is copied into the options, not moved, so the same option object can be applied
  // more than once.
  return [logger = std::move(logger)](LoadOptions& opts) { opts.logger = logger; };
}

LoadOption WithUpdateListeners(std::vector<UpdateListenersFunc> listeners) {
  return [listeners = std::move(listeners)](LoadOptions& opts) {
    opts.update_listeners.insert(opts.update_listeners.end(), listeners.begin(), listeners.end());
  };
}

LoadOption WithFileWatcher(const Context& ctx, std::vector<std::string> updatable_keys,
                           std::chrono::nanoseconds polling_interval,
                           std::function<void()> on_poll) {
  if (updatable_keys.empty()) {
    // Raised while the option is built, before Load runs, as a watch without keys is a programming
    // mistake.
    throw Panic("config file watch cannot be empty and must contains updatable keys");
  }
  if (polling_interval <= std::chrono::nanoseconds::zero())
    polling_interval = kDefaultPollingInterval;
  FileWatchConfig config{ctx, std::move(updatable_keys), polling_interval, std::move(on_poll)};
  // Replaces an earlier watch configuration, unlike the listeners and additional files, which add
  // up.
  return [config = std::move(config)](LoadOptions& opts) { opts.file_watch_config = config; };
}

LoadOption WithAdditionalFiles(std::vector<std::string> paths) {
  return [paths = std::move(paths)](LoadOptions& opts) {
    opts.additional_files.insert(opts.additional_files.end(), paths.begin(), paths.end());
  };
}

Result<std::shared_ptr<ConfigHolder>> Load(const std::string& config_file_path,
                                           const std::vector<LoadOption>& options) {
  LoadOptions opts;
  // Set before the options run, so that callers can override these paths. They are relative and
  // therefore resolved below the product's var folder.
  opts.default_values = {
      {std::string(kMasterKeyFileKey), Value("etc/security/master.key")},
      {std::string(kJoinKeyFileKey), Value("etc/security/join.key")},
  };
  opts.secret_key_matcher = DefaultSecretKeyMatcher;
  for (const auto& option : options) option(opts);
  opts.config_file_path = config_file_path;
  // Checked after the options, since one of them may have supplied a null logger; the same holds
  // for the matcher.
  if (!opts.logger) opts.logger = log::NewDefaultLogger();
  if (!opts.secret_key_matcher) opts.secret_key_matcher = DefaultSecretKeyMatcher;

  auto core = std::make_shared<HolderCore>();
  core->logger = opts.logger;
  core->is_secret = opts.secret_key_matcher;
  const Context bg = Context::Background();
  std::vector<std::shared_ptr<ConfigFileResolver>> watched;

  // The order of these additions is the order of precedence: environment, additional files as
  // listed, main file, then defaults.
  core->resolvers.push_back(std::make_shared<EnvironmentVariableResolver>());
  for (const std::string& file : opts.additional_files) {
    // The file sources share the core's lock, so one shared hold in the holder covers them
    // together.
    auto source = std::make_shared<ConfigFileResolver>(core->lock, file, core->logger);
    if (auto st = source->Init(bg); !st) {
      core->logger->Warningfc(bg, "Additional config file %q loading error: %v", file, st.error());
      // A file that fails to load is neither consulted nor watched, so repairing it later has no
      // effect on this holder.
      continue;
    }
    core->resolvers.push_back(source);
    watched.push_back(source);
  }
  core->file_handler = std::make_shared<NoopFileHandler>();
  auto main_source =
      std::make_shared<ConfigFileResolver>(core->lock, opts.config_file_path, core->logger);
  // A main file that is there but cannot be read or parsed is a broken
  // installation, not a file the service may do without: every setting
  // would silently fall back to its default. Only a missing file is an
  // empty one.
  if (auto st = main_source->Init(bg); !st) return std::unexpected(st.error());
  core->resolvers.push_back(main_source);
  watched.push_back(main_source);
  core->file_handler = main_source;
  core->resolvers.push_back(std::make_shared<DefaultValueResolver>(opts.default_values));

  auto holder = std::make_shared<ConfigHolderImpl>(core);
  if (opts.file_watch_config) {
    // Listeners are handed over only together with a watch; without one they are dropped.
    core->update_listeners = opts.update_listeners;
    FileWatchConfig watch = *opts.file_watch_config;
    // The caller's context is replaced by the holder's child context, so the tasks end with
    // whichever comes first, the caller's cancellation or Close.
    watch.context = holder->StartWatching(watch.context);
    // The watches start once the holder is complete, so that the first
    // change already finds every source and listener in place.
    for (const auto& source : watched) {
      StartFileWatch(core, source->path(), watch, holder->watch_tasks());
    }
  }
  return holder;
}

}  // namespace vantora::sysconfig
