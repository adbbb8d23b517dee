#include "commons/pkg/utils/osutil/osutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "commons/testing/testing.h"

namespace vantora::osutil {
namespace {

namespace fs = std::filesystem;
using vantora::testing::ReadFile;
using vantora::testing::TempDir;

bool HasTempLeftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("tmp-atomic-write")) return true;
  }
  return false;
}

TEST(AtomicWriteTest, NewAndExistingFilesGetContentAndBits) {
  TempDir tmp;
  AtomicWriteFileHelper helper;
  const auto path = (tmp.path() / "system.yaml").string();

  ASSERT_TRUE(helper.WriteFile(Context::Background(), path, "a: 1\n", 0644).has_value());
  EXPECT_EQ(ReadFile(path), "a: 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(helper.WriteFile(Context::Background(), path, "b: 2\n", 0644).has_value());
  EXPECT_EQ(ReadFile(path), "b: 2\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(HasTempLeftovers(tmp.path()));
}

TEST(AtomicWriteTest, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  AtomicWriteFileHelper helper;
  // The target is a non-empty folder: the rename and the copy both fail.
  const auto target = tmp.path() / "dir";
  fs::create_directory(target);
  vantora::testing::WriteFile(target / "keep", "x");
  auto st = helper.WriteFile(Context::Background(), target.string(), "data", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed performing atomic write to file: '" +
                                               target.string() + "'; failed renaming file '"))
      << st.error().Message();
  EXPECT_EQ(ReadFile(target / "keep"), "x");
  EXPECT_FALSE(HasTempLeftovers(tmp.path()));

  auto missing_dir =
      helper.WriteFile(Context::Background(), (tmp.path() / "no/such/f").string(), "data", 0644);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_NE(missing_dir.error().Message().find("failed creating temp file 'tmp-atomic-write'"),
            std::string::npos);
}

TEST(OsUtilTest, ReadFileRefusesFoldersAndOversizeFiles) {
  TempDir tmp;
  const std::string file = (tmp.path() / "f").string();
  ::vantora::testing::WriteFile(file, "12345");
  EXPECT_EQ(*osutil::ReadFile(file, 5), "12345");

  auto large = osutil::ReadFile(file, 4);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().Message(), "read " + file + ": file is larger than 4 bytes");

  auto folder = osutil::ReadFile(tmp.path().string(), 1 << 20);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), "read " + tmp.path().string() + ": is a directory");
  EXPECT_TRUE(folder.error().Is(kIsADirectory));

  auto missing = osutil::ReadFile(file + "x", 1 << 20);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotExist));
}

// A pipe with no writer would block the open for ever and a device never
// ends: neither is a file to read whole, and the refusal comes at once.
TEST(OsUtilTest, ReadFileRefusesWhatIsNotARegularFile) {
  TempDir tmp;
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (tmp.path() / "zero").string();
  fs::create_symlink("/dev/zero", link);
  for (const std::string& path : {fifo, link, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto read = osutil::ReadFile(path, 1 << 20);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), "read " + path + ": not a regular file");
    EXPECT_TRUE(read.error().Is(kNotRegularFile));
  }
}

TEST(OsUtilTest, ExistsAndModeString) {
  TempDir tmp;
  EXPECT_TRUE(Exists(tmp.path().string()));
  EXPECT_FALSE(Exists((tmp.path() / "none").string()));
  if (::geteuid() != 0) {
    // A path below a folder that may not be searched still "exists".
    const auto locked = tmp.path() / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    EXPECT_TRUE(Exists((locked / "x").string()));
    ::chmod(locked.c_str(), 0700);
  }
  EXPECT_EQ(ModeString(0644), "-rw-r--r--");
  EXPECT_EQ(ModeString(0750), "-rwxr-x---");
}

}  // namespace
}  // namespace vantora::osutil
