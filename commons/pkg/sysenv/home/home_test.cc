/*
 * Checks how a service home turns one product folder into a fixed set of paths, creates the
 * folders and refuses a home it cannot use. The path test hands the folder over directly, while
 * the creation and error tests pass it through the environment variable named by kProductHomeEnv,
 * set by ScopedEnv for one block. What these tests write lies below a TempDir of their own, so
 * they share no files with each other.
 */
#include "commons/pkg/sysenv/home/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commons/testing/testing.h"

namespace vantora::home {
namespace {

namespace fs = std::filesystem;
using vantora::testing::ScopedEnv;
using vantora::testing::TempDir;

TEST(HomeTest, PathsAreDerivedAndNormalised) {
  // The trailing slash is deliberate: "/opt/p/" has to come out as "/opt/p", or the paths built on
  // it would hold a double slash.
  auto h = NewServiceHomeAt("/opt/p/", "vantora");
  EXPECT_EQ(h->ProductHomeDir(), "/opt/p");
  EXPECT_EQ(h->ProductVarDir(), "/opt/p/var");
  EXPECT_EQ(h->LogDir(), "/opt/p/var/log");
  EXPECT_EQ(h->ArchivedLogDir(), "/opt/p/var/log/archived");
  EXPECT_EQ(h->EtcDir(), "/opt/p/var/etc/vantora");
  EXPECT_EQ(h->SystemConfigFile(), "/opt/p/var/etc/system.yaml");
  EXPECT_EQ(h->SecurityDir(), "/opt/p/var/etc/security");
  EXPECT_EQ(h->CustomKeysDir(), "/opt/p/var/etc/security/keys");
  EXPECT_EQ(h->CustomTrustedCertsDir(), "/opt/p/var/etc/security/keys/trusted");
  EXPECT_EQ(h->DataDir(), "/opt/p/var/data/vantora");
  EXPECT_EQ(h->UsageDir(), "/opt/p/var/data/vantora/usage");
  EXPECT_EQ(h->ArchivedUsageDir(), "/opt/p/var/data/vantora/usage/archived");
  EXPECT_EQ(h->BackupDir(), "/opt/p/var/backup/vantora");
  EXPECT_EQ(h->BootstrapDir(), "/opt/p/var/bootstrap/vantora");
  EXPECT_EQ(h->WorkDir(), "/opt/p/var/work/vantora");
}

TEST(HomeTest, CreateMakesTheTwelveFoldersOnceAndAgain) {
  TempDir tmp;
  ScopedEnv env(kProductHomeEnv, (tmp.path().string() + "/").c_str());
  // The mask is pinned because it cuts the mode of new folders: with 022 a request for 0755 stays
  // 0755, which the loop below compares exactly. It is process-wide, so it is put back right after
  // the call.
  const mode_t old_mask = ::umask(022);
  auto h = Create("vantora");
  ::umask(old_mask);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  for (const std::string& dir :
       {(*h)->BackupDir(), (*h)->BootstrapDir(), (*h)->DataDir(), (*h)->EtcDir(),
        (*h)->SecurityDir(), (*h)->CustomKeysDir(), (*h)->CustomTrustedCertsDir(), (*h)->LogDir(),
        (*h)->ArchivedLogDir(), (*h)->UsageDir(), (*h)->ArchivedUsageDir(), (*h)->WorkDir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  EXPECT_EQ((*h)->ProductHomeDir(), tmp.path().string());
  // The second call finds the folders of the first one in place and must still succeed, as on each
  // restart of a service.
  auto again = Create("vantora");
  EXPECT_TRUE(again.has_value());
  auto var = ResolveProductVarDir();
  ASSERT_TRUE(var.has_value());
  EXPECT_EQ(*var, tmp.path().string() + "/var");
}

TEST(HomeTest, ProductHomeErrors) {
  TempDir tmp;
  {
    ScopedEnv env(kProductHomeEnv, nullptr);
    auto h = Create("vantora");
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(),
              "could not resolve Zorvex product home directory, environment variable not set: "
              "KQ_PRODUCT_HOME");
  }
  {
    const auto file = tmp.path() / "plain";
    vantora::testing::WriteFile(file, "x");
    ScopedEnv env(kProductHomeEnv, file.c_str());
    auto h = Create("vantora");
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(),
              "the resolved Zorvex product home (using KQ_PRODUCT_HOME) is "
              "not a directory: " +
                  file.string());
  }
  {
    const auto missing = tmp.path() / "missing";
    ScopedEnv env(kProductHomeEnv, missing.c_str());
    auto h = Create("vantora");
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().Is(kNotExist));
    // A refused home must not be created as a side effect of the attempt.
    EXPECT_FALSE(fs::exists(missing));
  }
  // An empty service name is reported by an exception, unlike the environment problems above,
  // which come back as errors.
  EXPECT_THROW((void)Create(""), std::invalid_argument);
}

TEST(HomeTest, EnsureDirExistsLeavesWhatIsThere) {
  TempDir tmp;
  const auto file = tmp.path() / "f";
  vantora::testing::WriteFile(file, "x");
  // Success only means that something exists at the path: a regular file is accepted and stays a
  // file.
  EXPECT_TRUE(EnsureDirExists(file.string(), 0755).has_value());
  EXPECT_TRUE(fs::is_regular_file(file));
  const auto nested = tmp.path() / "a" / "b" / "c";
  EXPECT_TRUE(EnsureDirExists(nested.string(), 0700).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  // A parent that is a file fails the status read with the system's reason.
  auto st = EnsureDirExists((file / "sub").string(), 0755);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "stat " + (file / "sub").string() + ": Not a directory");
}

}  // namespace
}  // namespace vantora::home
