/*
 * Exercises loading and reading of the system configuration through the public Holder interface,
 * with real files and environment variables instead of mocks. The fixture sets up a temporary
 * product home; tests write YAML and key files there, load a holder and compare values, error
 * texts, the printed dump and the log. Much of the coverage is table-driven, and since the cases
 * of a table share one folder and one logger, each loop has to clear what the previous case left
 * behind. The later tests decode the key space into small records through their field tables.
 */
#include "commons/pkg/sysenv/sysconfig/holder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/encrypt.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::sysconfig {
namespace {

using ::vantora::testing::ReadFile;
using ::vantora::testing::RecordingLogger;
using ::vantora::testing::ScopedEnv;
using ::vantora::testing::TempDir;
using ::vantora::testing::WriteFile;

// 16-byte master key 000102...0f; its id is be45cb. The encrypted value below
// was made with an independent AES-GCM implementation and decrypts to
// "p@ssw0rd".
constexpr char kMasterKeyHex[] = "009e604a6e419cd6a010ed980eea3d8a";
// Made of three parts separated by dots: the id of the key, the algorithm and the encrypted data.
// The id lets a holder see that a value belongs to another key.
constexpr char kEncryptedPassword[] =
    "be45cb.aesgcm128.Dw4NDAsKCQgHBgUEUiSmLbsOTgcYujUsuRWFB0hmD6deQNU-";
// Encrypted with the 32-byte key 202122...3f (id 72dbb7).
constexpr char kEncryptedWithOtherKey[] =
    "72dbb7.aesgcm256.Dw4NDAsKCQgHBgUEdkO9AxviTL5DJ0UHrSyzrYzE2WxRzkX4bklhmGR1";

// Gives a test its own product home and a logger that keeps its messages, so that warnings can be
// counted as well as results.
class HolderTest : public ::testing::Test {
 protected:
  HolderTest() : product_home_("KQ_PRODUCT_HOME", dir_.path().c_str()) {
    std::filesystem::create_directories(dir_.path() / "var/etc/security");
  }

  std::string ConfigPath() const { return (dir_.path() / "var/etc/system.yaml").string(); }
  std::string SecurityFile(const std::string& name) const {
    return (dir_.path() / "var/etc/security" / name).string();
  }

  // An empty `yaml` writes nothing: the main file stays missing, or keeps what an earlier call
  // wrote. Tests that load repeatedly must therefore remove the file or pass a non-empty document
  // such as "{}". The extra options are applied after the defaults and the logger.
  std::shared_ptr<ConfigHolder> LoadWith(const std::string& yaml, DefaultValues defaults = {},
                                         std::vector<LoadOption> extra = {}) {
    if (!yaml.empty()) WriteFile(ConfigPath(), yaml);
    std::vector<LoadOption> options = {WithDefaultValues(std::move(defaults)), WithLogger(logger_)};
    for (auto& o : extra) options.push_back(std::move(o));
    auto holder = Load(ConfigPath(), options);
    EXPECT_TRUE(holder.has_value());
    return *holder;
  }

  // Declared before product_home_, which is initialized from its path; swapping the two would read
  // a folder that is not yet constructed.
  TempDir dir_;
  ScopedEnv product_home_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

// Together the cases fix the order of the stages: the key's own environment variable, its own file
// entry, the same key under "shared" in the environment or the file, its own default, and the
// shared default last. So a shared value beats the key's own default but not its own file entry.
// The shared key replaces the first segment: "router.entrypoints.internalPort" falls back to
// "shared.entrypoints.internalPort", which yields 9100 although the default says 8046.
TEST_F(HolderTest, LookupPrecedence) {
  struct Case {
    const char* name;
    std::map<std::string, const char*> env;
    std::string yaml;
    DefaultValues defaults;
    std::string key;
    std::string want;
    // Left empty when the case does not check the dump.
    std::string want_dump_source;
  };
  const DefaultValues both_defaults = {{"vantora.alpha", Value("own default")},
                                       {"shared.alpha", Value("shared default")}};
  // Environment lookups ignore the key's casing because the variable name is upper-cased, but file
  // lookups do not: "Alpha" in the file does not answer "vantora.alpha". Quoting matters as well,
  // since "08036" in quotes keeps its leading zero. A value that cannot be turned into text, such
  // as 0x1F, does not end the lookup; the next stage answers.
  const std::vector<Case> cases = {
      {"environment over everything",
       {{"KQ_VANTORA_ALPHA", "env"}},
       "vantora: {alpha: file}\nshared: {alpha: shared file}\n",
       both_defaults,
       "vantora.alpha",
       "env",
       "Environment Variable: KQ_VANTORA_ALPHA"},
      {"empty environment value still wins",
       {{"KQ_VANTORA_ALPHA", ""}},
       "vantora: {alpha: file}\n",
       both_defaults,
       "vantora.alpha",
       "",
       ""},
      {"any casing of the key finds the variable",
       {{"KQ_VANTORA_ALPHA", "env"}},
       "",
       {},
       "Vantora.ALPHA",
       "env",
       ""},
      {"file over shared fallback",
       {},
       "vantora: {alpha: file}\nshared: {alpha: shared file}\n",
       both_defaults,
       "vantora.alpha",
       "file",
       "File"},
      {"shared environment over own file",
       {{"KQ_SHARED_ALPHA", "shared env"}},
       "vantora: {alpha: file}\n",
       {},
       "vantora.alpha",
       "file",
       ""},
      {"shared file over own default",
       {},
       "shared: {alpha: shared file}\n",
       both_defaults,
       "vantora.alpha",
       "shared file",
       ""},
      {"shared environment over own default",
       {{"KQ_SHARED_ALPHA", "shared env"}},
       "",
       both_defaults,
       "vantora.alpha",
       "shared env",
       ""},
      {"own default over shared default",
       {},
       "",
       both_defaults,
       "vantora.alpha",
       "own default",
       "Default Value"},
      {"shared default last",
       {},
       "",
       {{"shared.alpha", Value("shared default")}},
       "vantora.alpha",
       "shared default",
       ""},
      {"router keys fall back to shared too",
       {},
       "shared: {entrypoints: {internalPort: 9100}}\n",
       {{"router.entrypoints.internalPort", Value(8046)}},
       "router.entrypoints.internalPort",
       "9100",
       ""},
      {"file keys are case-sensitive",
       {},
       "vantora: {Alpha: file}\n",
       both_defaults,
       "vantora.alpha",
       "own default",
       ""},
      {"quoted number is text, plain number an integer",
       {},
       "vantora: {alpha: \"08036\"}\n",
       {},
       "vantora.alpha",
       "08036",
       ""},
      {"list joined by commas",
       {},
       "vantora: {alpha: [a, b, 3]}\n",
       {},
       "vantora.alpha",
       "a,b,3",
       ""},
      {"float in its shortest form",
       {},
       "vantora: {alpha: 1e6}\n",
       {},
       "vantora.alpha",
       "1e+06",
       ""},
      {"hex integer fails base 10 and falls through",
       {},
       "vantora: {alpha: 0x1F}\n",
       both_defaults,
       "vantora.alpha",
       "own default",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Held by pointer for the length of one iteration, so that the variables of one case are gone
    // before the next one loads.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // Needed because LoadWith leaves the file alone for an empty YAML text, and the previous
    // case's values would then answer.
    std::filesystem::remove(ConfigPath());
    auto holder = LoadWith(c.yaml, c.defaults);
    auto got = holder->GetString(c.key);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    if (!c.want_dump_source.empty()) {
      // Looks for the whole entry, for example "vantora.alpha (File): file", so the value and the
      // stage it came from are checked together.
      EXPECT_NE(holder->PrintableEffectiveConfig().find(c.key + " (" + c.want_dump_source +
                                                        "): " + c.want),
                std::string::npos)
          << holder->PrintableEffectiveConfig();
    }
  }
}

TEST_F(HolderTest, KeysWithoutFallback) {
  auto holder = LoadWith("shared: {beta: 1}\n", {{"shared.gamma", Value("x")}});
  // None of these reaches a shared value. The first is already a shared key, "beta" has no first
  // segment to replace, and ".beta" has an empty one. "other.delta" does fall back, but there is
  // no shared.delta to find.
  for (const std::string key : {"shared.gamma.x", "beta", ".beta", "other.delta"}) {
    auto got = holder->GetRawString(key);
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_EQ(got.error().Message(), "config key not found: " + key);
    EXPECT_TRUE(IsKeyNotFoundError(got.error(), key));
  }
  // The counterpart: an unknown first segment still falls back, here to shared.beta.
  EXPECT_EQ(*holder->GetRawString("other.beta"), "1");
}

// A null is an answer, not a gap: the lookup stops there, and neither the shared value nor the
// default is used. The error differs from "not found", so code that treats a missing key as
// harmless does not silently accept a null.
TEST_F(HolderTest, NullInTheFileHidesLaterStages) {
  auto holder = LoadWith("vantora: {alpha: null, list: [a, ~]}\nshared: {alpha: x}\n",
                         {{"vantora.alpha", Value("default")}});
  for (const auto& got :
       {holder->GetRawString("vantora.alpha"), holder->GetString("vantora.alpha")}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "cannot process unexpected nil value: vantora.alpha");
    EXPECT_TRUE(got.error().Is(kConfigNilValue));
    EXPECT_FALSE(IsKeyNotFoundError(got.error(), "vantora.alpha"));
  }
  // The fallback covers the null error too, not just a missing key.
  EXPECT_EQ(holder->GetStringOrDefault("vantora.alpha", "fallback"), "fallback");
  // Inside a list a null is tolerated and becomes an empty element, which leaves the trailing
  // comma.
  EXPECT_EQ(*holder->GetRawString("vantora.list"), "a,");
}

// The key is compared without regard to case, and only the error itself counts: once wrapped with
// more context it no longer matches. A caller that wraps the error therefore turns an optional key
// into a real failure for the callers above it.
TEST_F(HolderTest, IsKeyNotFoundErrorOnlyForThatKeyUnwrapped) {
  const Error err = NewConfigKeyNotFoundError("shared.security.masterKey");
  EXPECT_TRUE(IsKeyNotFoundError(err, "SHARED.security.masterkey"));
  EXPECT_FALSE(IsKeyNotFoundError(err, "shared.security.joinKey"));
  EXPECT_FALSE(IsKeyNotFoundError(Errorf("wrapped: %w", err), "shared.security.masterKey"));
  EXPECT_FALSE(IsKeyNotFoundError(NewConfigNilValueError("shared.security.masterKey"),
                                  "shared.security.masterKey"));
}

TEST_F(HolderTest, FileValuesThatAreNotValues) {
  // Three shapes that have no text form: a mapping, a path that continues below a plain value, and
  // a list with a mapping among its elements.
  auto holder = LoadWith(
      "vantora:\n"
      "  logging: {application: {level: info}}\n"
      "  port: 5\n"
      "  mixed: [a, {b: c}]\n");
  EXPECT_FALSE(holder->GetRawString("vantora.logging").has_value());
  EXPECT_FALSE(holder->GetRawString("vantora.port.x").has_value());
  EXPECT_FALSE(holder->GetRawString("vantora.mixed").has_value());
  const std::string dump = holder->PrintableEffectiveConfig();
  // The mapping itself has no entry; its leaf is listed under the full dotted key.
  EXPECT_NE(dump.find("vantora.logging.application.level (File): info"), std::string::npos);
  // The sequence is listed but does not resolve: it is left out with a warning.
  EXPECT_EQ(dump.find("vantora.mixed"), std::string::npos);
  EXPECT_EQ(logger_->Count("Could not resolve config value for key 'vantora.mixed'"), 1);
}

// A main file that is there but cannot be taken would leave the service on
// defaults it was never configured with: the load fails naming the file,
// at once, whatever stands in the file's place.
TEST_F(HolderTest, MainFileThatCannotBeTakenFailsTheLoadNamingIt) {
  const std::string path = ConfigPath();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string problem;  // after "could not <verb> config file '<path>': "
  };
  // The byte string is given its length, 6, because it ends in a zero byte that would otherwise be
  // cut off. The oversized file is a single YAML comment, 3 bytes over the bound, so its size is
  // the only reason to refuse it. A pipe without a writer would block a plain open for reading,
  // and /dev/zero never ends, so these cases also show that the load returns at all.
  const Case cases[] = {
      {"malformed YAML", [&] { WriteFile(path, "vantora: [unclosed\n"); },
       "parse config file '" + path + "': yaml: line 2"},
      {"random bytes", [&] { WriteFile(path, std::string("\x8f\x01{[\xfe\x00", 6)); },
       "parse config file '" + path + "': "},
      {"larger than the bound",
       [&] { WriteFile(path, "# " + std::string(kMaxConfigFileBytes, 'x') + "\n"); },
       "read config file '" + path + "': read " + path + ": file is larger than"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "read config file '" + path + "': read " + path + ": not a regular file"},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "read config file '" + path + "': read " + path + ": not a regular file"},
      {"a link loop", [&] { std::filesystem::create_symlink(path, path); },
       "read config file '" + path + "': open " + path + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not what it points to, so neither /dev/zero nor the loop gets in
    // the way of the next case.
    std::filesystem::remove(path);
    c.make();
    auto refused = Load(path, {WithLogger(logger_)});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Message().starts_with("could not " + c.problem))
        << refused.error().Message();
  }
  std::filesystem::remove(path);
  // A refused main file is reported through the returned error alone; the logger has seen all the
  // cases by now and holds no warning.
  EXPECT_EQ(logger_->Count("warn|"), 0) << ::testing::PrintToString(logger_->Messages());
}

TEST_F(HolderTest, ExtraFilesComeBeforeTheMainFile) {
  const std::string extra = (dir_.path() / "extra.yaml").string();
  const std::string broken = (dir_.path() / "broken.yaml").string();
  WriteFile(extra, "vantora: {alpha: extra}\n");
  WriteFile(broken, "vantora: [\n");
  // The broken file is listed first to show that it does not stop the files after it from being
  // added.
  auto holder =
      LoadWith("vantora: {alpha: main, beta: main}\n", {}, {WithAdditionalFiles({broken, extra})});
  // The lookup goes key by key: alpha is answered by the extra file, while beta, which that file
  // lacks, still comes from the main file. The files are not alternatives to each other as a
  // whole.
  EXPECT_EQ(holder->GetString("vantora.alpha").value(), "extra");
  EXPECT_EQ(holder->GetString("vantora.beta").value(), "main");
  EXPECT_EQ(logger_->Count("warn|Additional config file \"" + broken +
                           "\" loading error: could not parse config file '" + broken + "'"),
            1);
}

// Both keys are taken from the configuration first and from their key file only when the
// configuration has no entry. Text around a key is trimmed in either place. The join key may be
// stored encrypted, but the master key may not, since it is the key that decrypting needs.
TEST_F(HolderTest, MasterAndJoinKeys) {
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> files;  // below var
    std::string want_master;                   // hex of the key, or an error text
    std::string want_join;
  };
  const std::string master_file = SecurityFile("master.key");
  // A relative masterKeyFile is resolved below var, so "custom/master.key" means
  // var/custom/master.key. An encrypted master key is read as plain hex and fails at offset 6,
  // where the dot follows the six hex digits of the key id. A null counts as an entry, so the key
  // files in the last case are not read even though they exist. Errors name the key that was asked
  // for, with the file or source the value came from.
  const std::vector<Case> cases = {
      {"keys in the configuration",
       std::string("shared: {security: {masterKey: ") + kMasterKeyHex +
           ", joinKey: \"  plainjoin \"}}\n",
       {},
       kMasterKeyHex,
       "plainjoin"},
      {"key files with trailing newlines",
       "",
       {{"etc/security/master.key", std::string(kMasterKeyHex) + "\n"},
        {"etc/security/join.key", "abcdef\n"}},
       kMasterKeyHex,
       "abcdef"},
      {"join key file holding an encrypted value",
       "",
       {{"etc/security/master.key", kMasterKeyHex},
        {"etc/security/join.key", std::string(kEncryptedPassword) + "\n"}},
       kMasterKeyHex,
       "p@ssw0rd"},
      {"relative key file path below var",
       "shared: {security: {masterKeyFile: custom/master.key}}\n",
       {{"custom/master.key", kMasterKeyHex}},
       kMasterKeyHex,
       "error: failed resolving 'shared.security.joinKey' key; file does not exist: " +
           SecurityFile("join.key")},
      {"no key anywhere",
       "",
       {},
       "error: failed resolving 'shared.security.masterKey' key; file does not exist: " +
           master_file,
       "error: failed resolving 'shared.security.joinKey' key; file does not exist: " +
           SecurityFile("join.key")},
      {"key file that is not hex",
       "",
       {{"etc/security/master.key", "not-hex\n"}, {"etc/security/join.key", "j"}},
       "error: invalid hex value of key 'shared.security.masterKey' from file '" + master_file +
           "': invalid hex byte \"n\" at offset 0",
       "j"},
      {"encrypted master key is not decrypted",
       std::string("shared: {security: {masterKey: ") + kEncryptedPassword + "}}\n",
       {},
       "error: invalid hex value of key 'shared.security.masterKey' from File(" + ConfigPath() +
           "): invalid hex byte \".\" at offset 6",
       "error: failed resolving 'shared.security.joinKey' key; file does not exist: " +
           SecurityFile("join.key")},
      {"null keys are not read from files",
       "shared: {security: {masterKey: null, joinKey: ~}}\n",
       {{"etc/security/master.key", kMasterKeyHex}, {"etc/security/join.key", "j"}},
       "error: cannot process unexpected nil value: shared.security.masterKey",
       "error: cannot process unexpected nil value: shared.security.joinKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the key files and system.yaml together, since both lie below var; a leftover key file
    // would hide the "does not exist" errors.
    std::filesystem::remove_all(dir_.path() / "var");
    std::filesystem::create_directories(dir_.path() / "var/etc/security");
    for (const auto& [name, content] : c.files) {
      std::filesystem::create_directories((dir_.path() / "var" / name).parent_path());
      WriteFile((dir_.path() / "var" / name).string(), content);
    }
    auto holder = LoadWith(c.yaml);
    auto master = holder->GetMasterKey();
    // Key and error share one string, so a single comparison covers success and failure and a
    // mismatch prints the actual error.
    const std::string got_master =
        master ? crypto::HexEncode((*master)->Value()) : "error: " + master.error().Message();
    EXPECT_EQ(got_master, c.want_master);
    auto join = holder->GetJoinKey();
    EXPECT_EQ(join ? *join : "error: " + join.error().Message(), c.want_join);
  }
}

// The path comes from the default of masterKeyFile, yet the error must be about masterKey: a
// caller that asks whether a master key is configured tests for that key.
TEST_F(HolderTest, MissingMasterKeyIsNotFoundForTheKeyItself) {
  auto holder = LoadWith("");
  auto master = holder->GetMasterKey();
  ASSERT_FALSE(master.has_value());
  EXPECT_TRUE(IsKeyNotFoundError(master.error(), "shared.security.masterKey"));
}

// A folder read as a file gives no bytes: it must not pass for an empty
// configuration or an empty key.
TEST_F(HolderTest, FolderInPlaceOfTheFileOrAKeyFileIsAnError) {
  std::filesystem::create_directories(SecurityFile("master.key"));
  // Loading succeeds without a main file and with an unreadable key file: the master key is read
  // when it is first asked for, not at load.
  auto holder = LoadWith("");
  auto master = holder->GetMasterKey();
  ASSERT_FALSE(master.has_value());
  EXPECT_EQ(master.error().Message(),
            "failed resolving key 'shared.security.masterKey'; could not read value from file '" +
                SecurityFile("master.key") + "': read " + SecurityFile("master.key") +
                ": is a directory");

  // The same mistake in place of the main file is found at load, because that file is parsed
  // straight away.
  std::filesystem::create_directories(ConfigPath());
  auto refused = Load(ConfigPath(), {WithLogger(logger_)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "could not read config file '" + ConfigPath() + "': read " +
                                           ConfigPath() + ": is a directory");
}

TEST_F(HolderTest, EmptyMasterKeyFileIsReadAgainUntilFilled) {
  // Whitespace is trimmed to nothing. That gives an empty key with a log message and no error, and
  // the empty result is not cached, so a key file filled in later is picked up without a restart.
  WriteFile(SecurityFile("master.key"), "  \n");
  auto holder = LoadWith("");
  auto empty = holder->GetMasterKey();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->Value().empty());
  EXPECT_EQ(logger_->Count("Loaded empty master key value"), 1);
  WriteFile(SecurityFile("master.key"), kMasterKeyHex);
  EXPECT_EQ((*holder->GetMasterKey())->Id(), "be45cb");
  // Cached from now on: a changed file is not read again.
  WriteFile(SecurityFile("master.key"), "ff");
  EXPECT_EQ((*holder->GetMasterKey())->Id(), "be45cb");
}

TEST_F(HolderTest, PathsResolveBelowVar) {
  std::filesystem::create_directories(dir_.path() / "var/certs");
  WriteFile((dir_.path() / "var/certs/ca.pem").string(), "pem");
  // The three entries cover a relative path, an absolute path and a relative path to a file that
  // is not there.
  auto holder =
      LoadWith("shared: {ca: certs/ca.pem, abs: " + (dir_.path() / "var/certs/ca.pem").string() +
               ", missing: certs/none.pem}\n");
  EXPECT_EQ(holder->GetPath("shared.ca").value(), (dir_.path() / "var/certs/ca.pem").string());
  EXPECT_EQ(holder->GetPath("shared.abs").value(), (dir_.path() / "var/certs/ca.pem").string());
  auto missing = holder->GetPath("shared.missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "failed resolving 'shared.missing' key; file does not exist: " +
                (dir_.path() / "var/certs/none.pem").string());
  // A missing file gives the same kind of error as a missing key, so callers can handle both in
  // one test.
  EXPECT_TRUE(IsKeyNotFoundError(missing.error(), "shared.missing"));

  // The product home is looked up on each call, not remembered from the load: the same holder now
  // fails for the relative path, while the absolute one does not need it.
  ScopedEnv no_home("KQ_PRODUCT_HOME", nullptr);
  auto relative = holder->GetPath("shared.ca");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Message().rfind(
                "could not resolve file path for key 'shared.ca': could not resolve path for "
                "relative file 'certs/ca.pem': ",
                0),
            0u)
      << relative.error().Message();
  EXPECT_TRUE(holder->GetPath("shared.abs").has_value());
}

TEST_F(HolderTest, GetStringDecryptsWithTheMasterKey) {
  WriteFile(SecurityFile("master.key"), kMasterKeyHex);
  auto holder =
      LoadWith(std::string("vantora: {dpvClient: {depovaultToken: ") + kEncryptedPassword +
               ", other: " + kEncryptedWithOtherKey + ", plain: hello}}\n");
  EXPECT_EQ(holder->GetString("vantora.dpvClient.depovaultToken").value(), "p@ssw0rd");
  // The raw read returns the stored text, which is how a caller can see that a value is encrypted.
  EXPECT_EQ(holder->GetRawString("vantora.dpvClient.depovaultToken").value(), kEncryptedPassword);
  EXPECT_EQ(holder->GetString("vantora.dpvClient.plain").value(), "hello");
  // An encrypted value that does not decrypt is used as stored, and said so
  // once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(holder->GetString("vantora.dpvClient.other").value(), kEncryptedWithOtherKey);
  }
  // In the message "provided" is the id of the holder's master key and "used" is the id at the
  // front of the stored value. The second read returns the same text without another warning, so a
  // value that is read often does not flood the log.
  EXPECT_EQ(logger_->Count("warn|Could not decrypt the value of config key "
                           "'vantora.dpvClient.other' from File(" +
                           ConfigPath() +
                           "), using it as stored: key-id does not match; provided: 'be45cb', "
                           "used: '72dbb7'"),
            1);
  EXPECT_EQ(logger_->Count("Could not decrypt"), 1);
}

TEST_F(HolderTest, RouterBaseUrl) {
  auto holder = LoadWith("", {{"router.entrypoints.internalPort", Value(8046)}});
  EXPECT_EQ(holder->GetRouterBaseUrl(), "http://localhost:8046");
  {
    // Set after the load and still seen, because the environment is read at lookup time; no reload
    // is involved.
    ScopedEnv port("KQ_ROUTER_ENTRYPOINTS_INTERNALPORT", "9000");
    EXPECT_EQ(holder->GetRouterBaseUrl(), "http://localhost:9000");
  }
  // Without a default for the key the lookup fails, and the port is the one built into
  // GetRouterBaseUrl.
  auto bare = LoadWith("");
  EXPECT_EQ(bare->GetRouterBaseUrl(), "http://localhost:8046");
}

// The dump joins the keys of the environment, the file and the defaults into one sorted list and
// shows the stage that wins for each. A key known only from the environment is spelled in lower
// case, as its original casing cannot be recovered from the variable: KQ_VANTORA_ACCESSTOKEN gives
// "vantora.accesstoken". When the file has the key too, the file's spelling is used.
TEST_F(HolderTest, DumpMasksSecretsAndNamesSources) {
  ScopedEnv node("KQ_SHARED_NODE_ID", "node-1");
  ScopedEnv token("KQ_VANTORA_ACCESSTOKEN", "tok");
  ScopedEnv dpv_token("KQ_VANTORA_DPVCLIENT_DEPOVAULTTOKEN", "env-token");
  auto holder = LoadWith(
      std::string("shared:\n  security:\n    joinKey: plain\n    masterKey: ") + kMasterKeyHex +
          "\n  node: {id: from-file}\nvantora:\n  dpvClient: {depovaultToken: " +
          kEncryptedPassword + "}\n  list: [a, b]\n  Password: p\n",
      {{"vantora.httpPort", Value(8036)}, {"vantora.exclude", Value(Value::List{})}});
  const std::string dump = holder->PrintableEffectiveConfig();
  for (const std::string line : {
           "shared.node.id (Environment Variable: KQ_SHARED_NODE_ID): node-1",
           "shared.security.joinKey (File): *****",
           "shared.security.masterKey (File): *****",
           "shared.security.masterKeyFile (Default Value): etc/security/master.key",
           "vantora.accesstoken (Environment Variable: KQ_VANTORA_ACCESSTOKEN): *****",
           // The file's casing of the key wins over the environment's.
           "vantora.dpvClient.depovaultToken (Environment Variable: "
           "KQ_VANTORA_DPVCLIENT_DEPOVAULTTOKEN): *****",
           "vantora.exclude (Default Value): []",
           "vantora.httpPort (Default Value): 8036",
           "vantora.Password (File): *****",
       }) {
    // The newline rules out a value that merely begins as expected, for example a secret printed
    // after the mask.
    EXPECT_NE(dump.find(line + "\n"), std::string::npos) << line << "\n" << dump;
  }
  // The last entry has no newline after it. "vantora.list" is last even though "vantora.Password"
  // exists, because the order is by character code, with capitals before small letters.
  EXPECT_TRUE(dump.ends_with("\nvantora.list (File): [a b]")) << dump;
  // A key that is in both the file and the environment must not appear a second time in lower
  // case.
  EXPECT_EQ(dump.find("vantora.dpvclient"), std::string::npos);
}

TEST(SecretKeyMatcherTest, LastSegmentEndsInASecretWord) {
  for (const std::string key : {"shared.security.masterKey", "a.joinKey", "password",
                                "x.accessToken", "x.clientSECRET", "x.PASSWORD"}) {
    EXPECT_TRUE(DefaultSecretKeyMatcher(key)) << key;
  }
  // Near misses: the word must end the segment, so "masterKeyFile", "keyprefix" and the plural
  // "mandatoryKeys" do not count, and it must be in the last segment, which "token.x" fails.
  for (const std::string key :
       {"shared.security.masterKeyFile", "x.keyprefix", "token.x", "x.mandatoryKeys"}) {
    EXPECT_FALSE(DefaultSecretKeyMatcher(key)) << key;
  }
}

// Value type of the packages map, there to show that records nested in a map are decoded through
// their own field table.
struct Inner {
  std::string level;
  static constexpr auto Fields() { return std::tuple{MakeField("Level", &Inner::level)}; }
  void FormatTo(std::string& out, const FormatSpec& spec) const { FormatRecord(out, spec, *this); }
};

// One field for each kind of conversion under test. The names in Fields are what the decoder
// matches against key segments and what "%+v" prints, so a member left out of the table would be
// neither filled nor shown.
struct Sample {
  std::int64_t port = 0;
  bool enabled = false;
  std::string name;
  std::vector<std::string> endpoints;
  std::chrono::nanoseconds wait{0};
  std::map<std::string, Inner> packages;
  std::string secret;
  // No test sets this key; the initial text must survive decoding, which shows that absent keys
  // leave their fields alone.
  std::string untouched = "kept";
  static constexpr auto Fields() {
    return std::tuple{
        MakeField("Port", &Sample::port),     MakeField("Enabled", &Sample::enabled),
        MakeField("Name", &Sample::name),     MakeField("Endpoints", &Sample::endpoints),
        MakeField("Wait", &Sample::wait),     MakeField("Packages", &Sample::packages),
        MakeField("Secret", &Sample::secret), MakeField("Untouched", &Sample::untouched)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const { FormatRecord(out, spec, *this); }
};
// Supplies the first key segment: the whole key space is decoded, so Sample has to sit one level
// down to receive "sample.port" and the others.
struct Root {
  Sample sample;
  static constexpr auto Fields() { return std::tuple{MakeField("Sample", &Root::sample)}; }
};

// Values are converted to the type of the field and not required to match it: "T" from the
// environment becomes true, the number 12 becomes text, and a text with commas becomes a list with
// the spaces around its elements removed. Encrypted values arrive decrypted, as with GetString.
TEST_F(HolderTest, UnmarshalIsWeaklyTyped) {
  WriteFile(SecurityFile("master.key"), kMasterKeyHex);
  ScopedEnv port("KQ_SAMPLE_PORT", "9000");
  ScopedEnv enabled("KQ_SAMPLE_ENABLED", "T");
  auto holder = LoadWith(std::string("sample:\n  endpoints: \"a:2379, b:2379 ,c\"\n  wait: 90s\n"
                                     "  name: 12\n  packages:\n    MyPkg: {level: debug}\n"
                                     "  secret: ") +
                         kEncryptedPassword + "\n");
  Root root;
  auto st = UnmarshalInto(*holder, root);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const Sample& s = root.sample;
  EXPECT_EQ(s.port, 9000);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.name, "12");
  EXPECT_EQ(s.endpoints, (std::vector<std::string>{"a:2379", "b:2379", "c"}));
  EXPECT_EQ(s.wait, std::chrono::seconds(90));
  // Keys are lower-cased on the way in, so the map holds "mypkg" for the file's "MyPkg". Code that
  // looks up such a map must use lower case.
  ASSERT_EQ(s.packages.count("mypkg"), 1u);
  EXPECT_EQ(s.packages.at("mypkg").level, "debug");
  EXPECT_EQ(s.secret, "p@ssw0rd");
  EXPECT_EQ(s.untouched, "kept");
  // The first 46 characters stop inside the endpoints list, enough to check field names, order and
  // separators without fixing the rest of the text.
  EXPECT_EQ(Format("%+v", s).substr(0, 46), "{Port:9000 Enabled:true Name:12 Endpoints:[a:2");
}

// An error has to tell an operator which key is wrong and where its value came from, so the texts
// are compared in full. The last two cases are conflicts of structure: a value and a sub-key
// cannot share one key. In one the sub-key comes from the environment while the file holds a list;
// in the other "port" and "Port" are separate in YAML but become the same key once case is
// ignored.
TEST_F(HolderTest, UnmarshalErrorsNameKeyAndSource) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text for an integer in the file", "sample: {port: eighty}\n", "",
       "config key 'sample.port' from File(" + ConfigPath() +
           "): cannot parse \"eighty\" as an integer"},
      {"text for an integer in the environment", "", "x",
       "config key 'sample.port' from Environment Variable KQ_SAMPLE_PORT: cannot parse \"x\" as "
       "an integer"},
      {"list for a text", "sample: {name: [a, b]}\n", "",
       "config key 'sample.name' from File(" + ConfigPath() + "): expected a text, got list [a b]"},
      {"bad duration", "sample: {wait: 5 minutes}\n", "",
       "config key 'sample.wait' from File(" + ConfigPath() +
           "): time: unknown unit \" minutes\" in duration \"5 minutes\""},
      {"parent key holds a value", "sample:\n  port: [1, 2]\n", "2",
       "invalid configuration. While trying to populate config value for key 'sample.port.x', "
       "found a value for a parent key 'sample.port': [1 2]"},
      {"key with a value below one with sub-keys", "sample:\n  port: 1\n  Port: {x: 2}\n", "",
       "invalid configuration. Config key 'sample.port' holds both a value and keys below it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> env;
    // Only the parent-key case, recognised by its expected text, needs a variable one level
    // deeper, so that its value lands below the list in the file.
    if (!c.env.empty())
      env.emplace(
          c.want.find("parent") != std::string::npos ? "KQ_SAMPLE_PORT_X" : "KQ_SAMPLE_PORT",
          c.env.c_str());
    // An empty document is written instead of nothing, because LoadWith would otherwise keep the
    // previous case's file.
    auto holder = LoadWith(c.yaml.empty() ? "{}\n" : c.yaml);
    Root root;
    auto st = UnmarshalInto(*holder, root);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vantora::sysconfig
