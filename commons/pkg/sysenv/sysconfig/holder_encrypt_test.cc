/*
 * Checks what Encrypt does to plain secret values and how it reports on each of them. The fixture
 * builds a product home in a temporary folder with a master key file, and a test writes the YAML,
 * loads a holder, calls Encrypt and looks at both the in-memory tree and the files. The two kinds
 * of storage behave differently: a key file is rewritten during Encrypt, while the main file
 * changes on disk only at Save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commons/pkg/crypto/encrypt.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::sysconfig {
namespace {

using ::vantora::testing::ReadFile;
using ::vantora::testing::RecordingLogger;
using ::vantora::testing::ScopedEnv;
using ::vantora::testing::TempDir;
using ::vantora::testing::WriteFile;

constexpr char kEncryptingKeyHex[] = "000102030405060708090a0b0c0d0e0f";

// KQ_PRODUCT_HOME points into the temporary folder for the life of the fixture, so the key files
// are found at their default paths below var.
class HolderEncryptTest : public ::testing::Test {
 protected:
  HolderEncryptTest() : home_("KQ_PRODUCT_HOME", dir_.path().c_str()) {
    std::filesystem::create_directories(dir_.path() / "var/etc/security");
    WriteFile(Security("master.key"), kEncryptingKeyHex);
  }
  std::string Security(const std::string& name) const {
    return (dir_.path() / "var/etc/security" / name).string();
  }
  std::string ConfigPath() const { return (dir_.path() / "var/etc/system.yaml").string(); }
  std::shared_ptr<ConfigHolder> Load(const std::string& yaml) {
    WriteFile(ConfigPath(), yaml);
    return sysconfig::Load(ConfigPath(), {WithLogger(std::make_shared<RecordingLogger>())}).value();
  }
  // A value that does not decrypt comes back with a marker in front instead of failing here, so
  // the caller's comparison prints the stored text.
  std::string Decrypted(const std::string& value) const {
    auto plain = crypto::Decrypt(value, crypto::DecodeSecretKeyFromHex(kEncryptingKeyHex).value());
    return plain ? *plain : "not encrypted: " + value;
  }

  // Must stay declared before home_, whose initializer reads its path.
  TempDir dir_;
  ScopedEnv home_;
};

TEST_F(HolderEncryptTest, ReportsEverySecretKey) {
  // This secret exists only in the environment, so there is no file entry to encrypt, and the
  // report says so.
  ScopedEnv env_secret("KQ_VANTORA_ENV_PASSWORD", "from-env");
  WriteFile(Security("join.key"), "plain-join-key\n");
  ASSERT_EQ(::chmod(Security("join.key").c_str(), 0640), 0);
  // bootstrapKeysReadTimeoutSecs ends in no secret word and gets no report line. The number, the
  // list and the null have secret names but are not text, so they are reported as ignored.
  auto holder = Load(
      "shared:\n  security:\n    bootstrapKeysReadTimeoutSecs: 120\n"
      "  multiTenant:\n    tenantRegistryClient:\n      password: s3cret\n      clientCertKey: 42\n"
      "vantora:\n  dpvClient:\n    depovaultToken: [a, b]\n  accessToken: ~\n");
  auto report = holder->Encrypt();
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  const std::string join_file = Security("join.key");
  EXPECT_EQ(report->String(),
            "shared.multiTenant.tenantRegistryClient.clientCertKey: ignored, not a string value\n"
            "shared.multiTenant.tenantRegistryClient.password: encrypted successfully\n"
            "shared.security.joinKeyFile: file '" +
                join_file +
                "' - encrypted successfully\n"
                "vantora.accessToken: ignored, not a string value\n"
                "vantora.dpvClient.depovaultToken: ignored, not a string value\n"
                "vantora.env.password: does not exist in the config file");

  // The key file is replaced whole and keeps its mode.
  struct stat st {};
  ASSERT_EQ(::stat(join_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The trailing newline is encrypted along with the key; GetJoinKey trims it after decrypting.
  EXPECT_EQ(Decrypted(ReadFile(join_file)), "plain-join-key\n");
  EXPECT_EQ(holder->GetJoinKey().value(), "plain-join-key");

  // The main file changes only in memory until it is saved.
  const std::string stored = holder->FileHandler()
                                 ->GetValue("shared.multiTenant.tenantRegistryClient.password")
                                 .value.AsString();
  EXPECT_EQ(Decrypted(stored), "s3cret");
  EXPECT_EQ(ReadFile(ConfigPath()).find(stored), std::string::npos);
  ASSERT_TRUE(holder->FileHandler()->Save(Context::Background()).has_value());
  EXPECT_NE(ReadFile(ConfigPath()).find(stored), std::string::npos);
  EXPECT_EQ(holder->GetString("shared.multiTenant.tenantRegistryClient.password").value(),
            "s3cret");

  // A second run must recognise its own output, or values would be encrypted twice.
  auto again = holder->Encrypt();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->keys_result.at("shared.multiTenant.tenantRegistryClient.password"),
            "already encrypted");
  EXPECT_EQ(again->keys_result.at("shared.security.joinKeyFile"),
            "file '" + join_file + "' - already encrypted");
  EXPECT_EQ(again->keys_result.count("shared.security.masterKeyFile"), 0u);
}

TEST_F(HolderEncryptTest, MissingKeyFileAndBadMasterKey) {
  auto holder = Load("shared: {security: {joinKeyFile: /nonexistent/dir/join.key}}\n");
  auto report = holder->Encrypt();
  ASSERT_TRUE(report.has_value());
  // Searching with rfind from position 0 tests for a prefix; the system's error text after it is
  // left open.
  EXPECT_EQ(report->keys_result.at("shared.security.joinKeyFile")
                .rfind("file '/nonexistent/dir/join.key' - open /nonexistent/dir/join.key: ", 0),
            0u);

  // 48 hex digits make 24 bytes, or 192 bits: valid hex, but a size that encryption refuses.
  WriteFile(Security("master.key"), "00441cebb1b9adcebe9f46c65c4ce519b45039594e253936");
  auto other = Load("shared: {security: {joinKey: x}}\n");
  EXPECT_EQ(other->Encrypt().error().Message(), "secret key has unsupported bit size: 192");
  // The failed run leaves the plain value in the tree.
  EXPECT_EQ(other->FileHandler()->GetValue("shared.security.joinKey").value, Value("x"));
}

}  // namespace
}  // namespace vantora::sysconfig
