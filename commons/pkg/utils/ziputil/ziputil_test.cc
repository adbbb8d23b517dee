/*
 * Builds small folder trees in a temporary directory, zips them with ZipDir and examines the
 * result with the system's unzip and zipinfo, so the format is judged by independent readers. The
 * cases cover entry names and order, modes, empty trees, overwriting, the default target, links
 * and a target that cannot be created. The fixture gives each test its own source folder and
 * archive path.
 */
#include "commons/pkg/utils/ziputil/ziputil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "commons/testing/testing.h"

namespace vantora::ziputil {
namespace {

namespace fs = std::filesystem;

// Runs a command line of blank-separated words: its exit status and output.
std::pair<int, std::string> Shell(const std::string& command) {
  // There is no shell and no quoting, so an argument holding a blank would be split in two.
  // Standard error follows standard output in the returned text.
  std::vector<std::string> argv;
  std::istringstream words(command);
  for (std::string w; words >> w;) argv.push_back(w);
  auto r = testing::RunProcess(argv);
  return {r.exit_code, r.out + r.err};
}

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  testing::WriteFile(path, content);
}

class ZipDirTest : public ::testing::Test {
 protected:
  ZipDirTest() { fs::create_directories(src_); }
  testing::TempDir tmp_;
  // Initialised from `tmp_`, which must therefore be declared first. The constructor body then
  // creates the folder.
  fs::path src_ = tmp_.path() / "kqvt";
  fs::path zip_ = tmp_.path() / "bundle.zip";
};

TEST_F(ZipDirTest, EntriesAreNamedInOrderAndReadable) {
  Write(src_ / "main/node1/vantora/node_manifest.json", "{\"id\":\"1\"}");
  Write(src_ / "main/node1/vantora/conf/effective-system.yaml", "a: 1\n");
  std::string big;
  // About 2.3 MB, so the content passes through many 64 KiB reads and many flushes of the write
  // buffer.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  Write(src_ / "main/node1/vantora/logs/big.log", big);
  ::chmod((src_ / "main/node1/vantora/node_manifest.json").c_str(), 0640);
  // Folders without files must leave nothing in the listing below.
  fs::create_directories(src_ / "empty/deeper");

  ASSERT_TRUE(ZipDir(Context::Background(), src_.string(), {WithTargetZipPath(zip_.string())}));
  auto [test_rc, test_out] = Shell("/usr/bin/unzip -t " + zip_.string());
  EXPECT_EQ(test_rc, 0) << test_out;
  // -Z1 prints bare names in archive order, so this checks the sorting as well: conf, logs, then
  // node_manifest.json.
  EXPECT_EQ(Shell("/usr/bin/unzip -Z1 " + zip_.string()).second,
            "kqvt/main/node1/vantora/conf/effective-system.yaml\n"
            "kqvt/main/node1/vantora/logs/big.log\n"
            "kqvt/main/node1/vantora/node_manifest.json\n");
  EXPECT_TRUE(Shell("/usr/bin/unzip -p " + zip_.string() + " kqvt/main/node1/vantora/logs/big.log")
                  .second == big);
  // The Unix mode travels with the entry.
  EXPECT_NE(
      Shell("/usr/bin/zipinfo " + zip_.string() + " kqvt/main/node1/vantora/node_manifest.json")
          .second.find("-rw-r-----"),
      std::string::npos);
  EXPECT_LT(fs::file_size(zip_), big.size() / 2);  // deflated
}

TEST_F(ZipDirTest, EmptyFolderGivesAnEmptyArchive) {
  fs::create_directories(src_ / "nothing");
  ASSERT_TRUE(ZipDir(Context::Background(), src_.string(), {WithTargetZipPath(zip_.string())}));
  // The end record is a 4-byte signature, four 2-byte fields, two 4-byte fields and a 2-byte
  // comment length: 4 + 8 + 8 + 2 = 22.
  EXPECT_EQ(fs::file_size(zip_), 22u);  // the end record alone
  EXPECT_EQ(Shell("/usr/bin/unzip -Z1 " + zip_.string()).second.find("kqvt"), std::string::npos);
}

TEST_F(ZipDirTest, ExistingArchiveNeedsForceWrite) {
  Write(src_ / "a.txt", "a");
  testing::WriteFile(zip_, "old");
  auto refused = ZipDir(Context::Background(), src_.string(), {WithTargetZipPath(zip_.string())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "archive already exists: " + zip_.string());
  // The refusal must come before the open, which would have truncated the old content.
  EXPECT_EQ(testing::ReadFile(zip_), "old");
  ASSERT_TRUE(ZipDir(Context::Background(), src_.string(),
                     {WithTargetZipPath(zip_.string()), WithForceWrite()}));
  EXPECT_EQ(Shell("/usr/bin/unzip -p " + zip_.string() + " kqvt/a.txt").second, "a");
}

TEST_F(ZipDirTest, DefaultTargetIsBesideTheFolder) {
  Write(src_ / "a.txt", "a");
  // The trailing slash must not turn the target into "kqvt/.zip" inside the folder; the archive is
  // expected at kqvt.zip beside it.
  ASSERT_TRUE(ZipDir(Context::Background(), src_.string() + "/", {}));
  EXPECT_EQ(Shell("/usr/bin/unzip -Z1 " + (tmp_.path() / "kqvt.zip").string()).second,
            "kqvt/a.txt\n");
}

TEST_F(ZipDirTest, SymbolicLinks) {
  Write(tmp_.path() / "outside/target.txt", "target");
  Write(src_ / "a.txt", "a");
  fs::create_symlink(tmp_.path() / "outside/target.txt", src_ / "b-link.txt");
  ASSERT_TRUE(ZipDir(Context::Background(), src_.string(), {WithTargetZipPath(zip_.string())}));
  // The entry bears the link's name but holds the bytes of the file it points to.
  EXPECT_EQ(Shell("/usr/bin/unzip -p " + zip_.string() + " kqvt/b-link.txt").second, "target");

  // A link to a folder fails the call; what came before stays readable.
  fs::create_directory_symlink(tmp_.path() / "outside", src_ / "c-dir");
  auto failed = ZipDir(Context::Background(), src_.string(),
                       {WithTargetZipPath(zip_.string()), WithForceWrite()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to populate archive '" + zip_.string() +
                                                   "'; error: "))
      << failed.error().Message();
  // "c-dir" sorts after the other two names, so both were complete when it failed. Exit status 0
  // shows that the archive still got a valid directory without the failed entry.
  EXPECT_EQ(Shell("/usr/bin/unzip -t " + zip_.string()).first, 0);
  EXPECT_EQ(Shell("/usr/bin/unzip -Z1 " + zip_.string()).second, "kqvt/a.txt\nkqvt/b-link.txt\n");
}

TEST_F(ZipDirTest, UncreatableArchive) {
  Write(src_ / "a.txt", "a");
  // The parent folder does not exist and ZipDir does not create it, so the open fails.
  const std::string target = (tmp_.path() / "missing/bundle.zip").string();
  auto failed = ZipDir(Context::Background(), src_.string(), {WithTargetZipPath(target)});
  ASSERT_FALSE(failed);
  // The message nests two layers: ZipDir's own text around the failed step, its path and the
  // system's reason.
  EXPECT_EQ(failed.error().Message(), "failed to create archive '" + target + "'; error: open " +
                                          target + ": No such file or directory");
}

}  // namespace
}  // namespace vantora::ziputil
