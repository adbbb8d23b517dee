// Runs the real program and checks what it prints and how it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commons/pkg/appinfo/appinfo.h"
#include "commons/testing/build_paths.h"
#include "commons/testing/testing.h"

namespace vantora::cmd {
namespace {

using vantora::testing::RunProcess;
using vantora::testing::TempDir;

// A second copy of the text in flags.cc, whose constant is local to that file. A change there must
// be made here too, or the help and error cases fail.
constexpr const char* kUsage =
    "Usage of vantora:\n"
    "  -version\n"
    "    \tShow Zorvex Vantora version and exit\n";

TEST(CommandLineTest, VersionPrintsOneLineWithoutAnyHome) {
  const std::string version_line = appinfo::Version()->InfoString() + "\n";
  // Fixes the version number itself, which the comparison with appinfo alone would not do; raising
  // the version means changing this prefix.
  EXPECT_TRUE(version_line.starts_with("2.47.3 (revision: ")) << version_line;
  for (const std::string flag :
       {"-version", "--version", "-version=true", "-version=1", "-version=t", "--version=TRUE"}) {
    // A name without "=" gives the child no value for it: WithoutProductHomeTheServiceDoesNotStart
    // passes the same entry and expects the variable to be reported as not set. The version must
    // be printed even so.
    auto r = RunProcess({vantora::testing::kVantoraProgram, flag}, {"KQ_PRODUCT_HOME"});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, version_line) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(CommandLineTest, HelpAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Help ends with 0 and errors with 2, yet both write to stderr. In "---version" two dashes are
  // taken off and the name still starts with one, so it is bad syntax and not an unknown flag.
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"-version=maybe"},
       2,
       std::string("invalid boolean value \"maybe\" for -version: parse error\n") + kUsage},
      {{"---version"}, 2, std::string("bad flag syntax: ---version\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {vantora::testing::kVantoraProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, {"KQ_PRODUCT_HOME"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    // Compares the whole text, so the message must come first, followed by the usage and nothing
    // more.
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(CommandLineTest, WithoutProductHomeTheServiceDoesNotStart) {
  // "-version=false", a non-flag before "-version", and no argument at all
  // all go on to run the service, which needs its home.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-version=false"}, {"run", "-version"}}) {
    std::vector<std::string> argv = {vantora::testing::kVantoraProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {"KQ_PRODUCT_HOME"});
    // 1 is the status of a failed start. A printed version would give 0 and a flag error 2, so
    // this shows that the arguments were accepted.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Could not create service home: could not resolve Zorvex product home "
                         "directory, environment variable not set: KQ_PRODUCT_HOME"),
              std::string::npos)
        << r.out << r.err;
  }
}

TEST(CommandLineTest, ProductHomeNamingAFileIsFatal) {
  TempDir tmp;
  // The path exists but is a file, so a check for mere existence would let it pass.
  const auto file = tmp.path() / "file";
  vantora::testing::WriteFile(file, "x");
  auto r = RunProcess({vantora::testing::kVantoraProgram}, {"KQ_PRODUCT_HOME=" + file.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Could not create service home: the resolved Zorvex product home (using "
                       "KQ_PRODUCT_HOME) is not a directory: " +
                       file.string()),
            std::string::npos)
      << r.out << r.err;
}

TEST(CommandLineTest, FreshHomeGetsItsFolders) {
  TempDir tmp;
  // The child inherits the umask, which takes bits away from the mode of new folders. With 022 a
  // mode of 0755 stays whole, while a stricter 077 in the tester's shell would leave 0700 and fail
  // the test. The old mask is put back right after the run.
  const mode_t old_mask = ::umask(022);
  // Without key files the start ends after the key wait; keep that short.
  auto r = RunProcess({vantora::testing::kVantoraProgram},
                      {"KQ_PRODUCT_HOME=" + tmp.path().string(),
                       "KQ_SHARED_SECURITY_BOOTSTRAPKEYSREADTIMEOUTSECS=1"});
  ::umask(old_mask);
  // Whatever follows the home, the folders are made with mode 0755.
  for (const char* dir : {"var/backup/vantora", "var/bootstrap/vantora", "var/data/vantora",
                          "var/etc/vantora", "var/etc/security/keys/trusted", "var/log/archived",
                          "var/data/vantora/usage/archived", "var/work/vantora"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / dir).c_str(), &st), 0) << dir << "\n" << r.out << r.err;
    // st_mode also holds the file type, so the mask keeps just the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
}

// The revision and build date come from the checkout at build time: the
// short revision and the commit date in UTC, the cache values outside a
// checkout.
TEST(BuildValuesTest, RevisionAndDateOfTheCheckoutOrTheCacheValues) {
  TempDir dir;
  const std::string out = (dir.path() / "values.h").string();
  const std::string in = (dir.path() / "values.h.in").string();
  vantora::testing::WriteFile(in, "@VANTORA_VERSION_REVISION@|@VANTORA_VERSION_BUILD_DATE@\n");
  // Runs the CMake script and returns what it wrote. The definitions stand before -P because CMake
  // wants them there. All calls share one output file, so each result is read before the next
  // call.
  const auto make = [&](const std::string& src) {
    auto r = RunProcess({vantora::testing::kCmakeProgram,
                         std::string("-DGIT=") + vantora::testing::kGitProgram, "-DSRC=" + src,
                         "-DIN=" + in, "-DOUT=" + out, "-DNAME=1.0", "-DREVISION=cached",
                         "-DBUILD_DATE=2000-01-01T00:00:00Z", "-P",
                         std::string(vantora::testing::kSourceDir) + "/cmake/BuildValues.cmake"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return vantora::testing::ReadFile(out);
  };
  const auto repo = dir.path() / "repo";
  std::filesystem::create_directories(repo);
  // The folder is still empty here and not a repository, so the values passed as REVISION and
  // BUILD_DATE must come through.
  EXPECT_EQ(make(repo.string()), "cached|2000-01-01T00:00:00Z\n");

  // Gives the commit an identity without relying on the user's Git settings, and a fixed date. Its
  // offset of two hours shows the conversion: 04:05:06+02:00 must become 02:05:06Z.
  const std::vector<std::string> env = {"GIT_AUTHOR_NAME=t",
                                        "GIT_AUTHOR_EMAIL=t@example.invalid",
                                        "GIT_COMMITTER_NAME=t",
                                        "GIT_COMMITTER_EMAIL=t@example.invalid",
                                        "GIT_COMMITTER_DATE=2031-02-03T04:05:06+02:00",
                                        "GIT_AUTHOR_DATE=2031-02-03T04:05:06+02:00"};
  ASSERT_EQ(
      RunProcess({vantora::testing::kGitProgram, "-C", repo.string(), "init", "-q"}, env).exit_code,
      0);
  // Git refuses a commit without changes unless --allow-empty is given; the test needs only a
  // revision and a date, no files.
  ASSERT_EQ(RunProcess({vantora::testing::kGitProgram, "-C", repo.string(), "commit", "-q",
                        "--allow-empty", "-m", "x"},
                       env)
                .exit_code,
            0);
  auto rev = RunProcess(
      {vantora::testing::kGitProgram, "-C", repo.string(), "rev-parse", "--short=10", "HEAD"});
  ASSERT_EQ(rev.exit_code, 0);
  // Git ends its output with a newline, so only the first 10 characters, the short revision, are
  // compared.
  EXPECT_EQ(make(repo.string()), rev.out.substr(0, 10) + "|2031-02-03T02:05:06Z\n");
}

}  // namespace
}  // namespace vantora::cmd
