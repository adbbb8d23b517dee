/*
 * Checks the file operations against real files in a temporary folder, and the name rules for
 * globbing, time stamps and tenant folders by value. The fixture gives a test its own folder,
 * recording logger and context. A typical test writes a file, calls one operation, then looks at
 * both ends: what the archive or destination holds, and whether the source was emptied, removed or
 * left whole. Compressed output is read back with the system's gzip tools, so the code under test
 * does not vouch for itself. One test kills a forked child halfway, one caps the file size, and
 * one runs a watch in a second task.
 */
#include "internal/app/filemanagement/filemanagement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/fileutil/fileutil.h"
#include "commons/pkg/utils/ziputil/gzip.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "internal/app/filemanagement/glob.h"

namespace vantora::app::filemanagement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantora::testing::Gzip;
using vantora::testing::ReadFile;
using vantora::testing::RecordingLogger;
using vantora::testing::RunProcess;
using vantora::testing::TempDir;
using vantora::testing::WaitUntil;
using vantora::testing::WriteFile;

// The path goes to the shell as $0 and is only used inside quotes, so blanks in it do no harm.
// `gzip -t` runs first, and zcat prints only if the whole file passes. EXPECT does not stop the
// test: after a failure the caller still gets whatever was printed.
std::string Zcat(const fs::path& p) {
  auto r = RunProcess({"/bin/sh", "-c", "gzip -t \"$0\" && zcat \"$0\"", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Text that compresses like a log: repeated structure, varying numbers.
std::string LogLines(std::size_t bytes) {
  // The fixed seed makes two calls with the same size return the same text. Whole lines are added
  // until the size is reached, so the result can run past `bytes` by part of a line.
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < bytes) {
    out += "2026-07-20T10:22:57.123Z [vantr] [INFO ] [a1b2c3] request " + std::to_string(rng()) +
           " served in " + std::to_string(rng() % 1000) + "ms\n";
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so files and log records of one test are
// not seen by another. `ctx_` is a background context; the test that needs an end derives a
// cancellable one from it.
class FileManagementTest : public ::testing::Test {
 protected:
  fs::path P(const std::string& name) const { return dir_.path() / name; }
  TempDir dir_;
  RecordingLogger logger_;
  Context ctx_ = Context::Background();
};

// Two rows differ from what a shell user may expect: "*" also takes a name with a leading dot, and
// "?" takes a whole character, so "é?" matches "éü" although ü is two bytes in UTF-8. Neither
// wildcard crosses a "/".
TEST(GlobTest, MatchFollowsShellRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", ".hidden", true},     {"*.log", "a.log", true}, {"*.log", "a/b.log", false},
      {"a?c", "abc", true},       {"a?c", "a/c", false},    {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},   {"\\*", "*", true},       {"*request*", "x-request.log", true},
      {"a*b*c", "aXXbYYc", true}, {"a*b", "ab/b", false},   {"é?", "éü", true},
  };
  for (const auto& c : cases) {
    auto m = Match(c.pattern, c.name);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " " << c.name;
  }
  // "zzz" fails to match "a[" and "x*[]" at their first letter, yet the bad pattern must still be
  // reported. Otherwise a malformed pattern would pass for one that merely matches nothing.
  for (const char* bad : {"[", "a[", "[a-", "\\", "x*[]"}) {
    auto m = Match(bad, "zzz");
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(m.error().Is(kBadPattern));
    EXPECT_EQ(m.error().Message(), "syntax error in pattern");
  }
}

TEST_F(FileManagementTest, GlobListsDirectEntriesInNameOrder) {
  WriteFile(P("b.log"), "b");
  WriteFile(P("a.log"), "a");
  WriteFile(P(".c.log"), "c");
  fs::create_directories(P("d.log/sub"));
  WriteFile(P("d.log/sub/e.log"), "e");
  auto g = Glob((dir_.path() / "*.log").string());
  ASSERT_TRUE(g.has_value());
  // Byte order puts ".c.log" first, because "." sorts before the letters. The folder d.log is
  // listed like a file, so callers that want only files have to filter; e.log inside it is not,
  // since "*" stays within one path element.
  EXPECT_EQ(*g, (std::vector<std::string>{P(".c.log"), P("a.log"), P("b.log"), P("d.log")}));
  auto nested = Glob((dir_.path() / "*/sub/*").string());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, std::vector<std::string>{P("d.log/sub/e.log").string()});
  // A folder that does not exist is an empty result and not an error; only a malformed pattern is
  // an error.
  EXPECT_TRUE(Glob((dir_.path() / "missing/*").string())->empty());
  EXPECT_FALSE(Glob((dir_.path() / "[").string()).has_value());
}

// Patterns are used exactly as given. " audit" keeps its blank and so does not find audit.log, and
// a file that both "request" and "vantora" match is returned twice, which is why the rotation has
// to cope with repeated paths.
TEST_F(FileManagementTest, GetFilesMatchingPatternKeepsBlanksAndDuplicates) {
  WriteFile(P("vantora-request.log"), "r");
  WriteFile(P("audit.log"), "a");
  EXPECT_EQ(GetFilesMatchingPattern(ctx_, logger_, {"request", " audit"}, dir_.path()),
            std::vector<std::string>{P("vantora-request.log")});
  EXPECT_EQ(GetFilesMatchingPattern(ctx_, logger_, {"request", "vantora"}, dir_.path()),
            (std::vector<std::string>{P("vantora-request.log"), P("vantora-request.log")}));
  // "audit" is searched before the malformed "[" and its hit is kept; "request" comes after it and
  // is never searched, so vantora-request.log is missing from the result.
  EXPECT_EQ(GetFilesMatchingPattern(ctx_, logger_, {"audit", "[", "request"}, dir_.path()),
            std::vector<std::string>{P("audit.log")});
  EXPECT_TRUE(
      logger_.Contains("failed to search pattern matching files : syntax error in pattern"));
  EXPECT_TRUE(
      logger_.Contains("received path pattern is : [" + dir_.path().string() + "/*audit*]"));
  EXPECT_TRUE(GetFilesMatchingPattern(ctx_, logger_, {"x"}, P("missing")).empty());
}

TEST_F(FileManagementTest, CompressLogFileEmptiesTheSourceAndKeepsItsMode) {
  const std::string content = LogLines(100000);
  WriteFile(P("app.log"), content);
  ::chmod(P("app.log").c_str(), 0640);
  ASSERT_TRUE(CompressLogFile(ctx_, logger_, P("app.log"), P("app.log.gz")).has_value());
  struct stat src, dst;
  ASSERT_EQ(::stat(P("app.log").c_str(), &src), 0);
  ASSERT_EQ(::stat(P("app.log.gz").c_str(), &dst), 0);
  EXPECT_EQ(src.st_size, 0);
  EXPECT_EQ(src.st_mode & 0777, 0640u);
  EXPECT_EQ(dst.st_mode & 0777, 0640u);
  // The texts are compared inside EXPECT_TRUE so that a mismatch does not print both of them in
  // full, as EXPECT_EQ would. The larger contents further down are compared the same way.
  EXPECT_TRUE(Zcat(P("app.log.gz")) == content);
  // One member, no name and no time in the header.
  const std::string gz = ReadFile(P("app.log.gz"));
  // In a gzip header byte 3 holds the flags, where zero means no optional field such as a file
  // name, and bytes 4 to 7 hold the modification time, where zero means none.
  EXPECT_EQ(gz[3], 0);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));

  auto missing = CompressLogFile(ctx_, logger_, P("other.log"), P("x.gz"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to open log file: "));
  EXPECT_TRUE(logger_.Contains("failed to open file while compressing : [" +
                               P("other.log").string() + "]"));

  // The source may be emptied only after the copy is complete. Here the copy cannot even be
  // created, because its folder is missing, so the live file must keep its content.
  WriteFile(P("keep.log"), "keep me");
  auto no_folder = CompressLogFile(ctx_, logger_, P("keep.log"), P("nope/keep.log.gz"));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().Message().starts_with("failed to open compressed log file: "));
  EXPECT_EQ(ReadFile(P("keep.log")), "keep me");
}

// What the destination's name shows is a whole copy, whenever the process
// that compresses is killed; and a file already there is never replaced.
TEST_F(FileManagementTest, ACompressionKilledOnTheWayLeavesNoPartialCopyUnderItsName) {
  // 32 MiB keeps the child compressing long enough for the parent to notice the growing copy and
  // kill it before the source is emptied.
  const std::string content = LogLines(32 << 20);
  WriteFile(P("app.log"), content);
  // The child ends with _exit, which skips the exit handlers and the stream buffers that fork
  // copied from the test process; a normal return would run the rest of the test a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)CompressLogFile(Context::Background(), *log::NilLogger(), P("app.log"), P("app.log.gz"));
    ::_exit(0);
  }
  // Killed once the copy has begun to take space on disk.
  const bool writing = WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_.path(), ec)) {
          // The copy grows under a temporary name the test does not know, so a non-empty entry
          // with a name other than app.log counts as the sign that writing has begun.
          if (e.path().filename() != "app.log" && e.file_size(ec) > 0) return true;
        }
        return false;
      },
      30s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child was killed and reaped, so a failure here leaves no process behind
  // that still writes into the folder.
  ASSERT_TRUE(writing);
  EXPECT_EQ(fs::file_size(P("app.log")), content.size());
  // The kill may land after the copy took its name but before the source was emptied. Both files
  // then exist, which is allowed as long as the copy is whole.
  if (fs::exists(P("app.log.gz"))) {
    EXPECT_TRUE(Zcat(P("app.log.gz")) == content);
  }

  // The next compression clears what the killed one left and places a whole copy.
  fs::remove(P("app.log.gz"));
  ASSERT_TRUE(CompressLogFile(ctx_, logger_, P("app.log"), P("app.log.gz")).has_value());
  EXPECT_TRUE(Zcat(P("app.log.gz")) == content);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The exact list also proves that the temporary file of the killed child is gone: this process
  // recognises it as another process's and removes it.
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app.log.gz"}));

  WriteFile(P("taken.log"), "mine\n");
  WriteFile(P("taken.log.gz"), "another's");
  auto taken = CompressLogFile(ctx_, logger_, P("taken.log"), P("taken.log.gz"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(fileutil::kExist)) << taken.error().Message();
  EXPECT_EQ(ReadFile(P("taken.log")), "mine\n");
  EXPECT_EQ(ReadFile(P("taken.log.gz")), "another's");
  // Four entries are app.log, taken.log and their two .gz files. A fifth would be a temporary copy
  // that the refused compression failed to clean up.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

TEST_F(FileManagementTest, LargeFilesStreamIntoOneValidMember) {
  // The size is 3 MiB above kWholeBufferGzipLimit, so the handling of files beyond that limit is
  // what gets tested. The result must be readable both by zcat and by DecompressLogFile.
  const std::string content = LogLines(ziputil::kWholeBufferGzipLimit + (3 << 20));
  WriteFile(P("big.log"), content);
  ASSERT_TRUE(CompressLogFile(ctx_, logger_, P("big.log"), P("big.log.gz")).has_value());
  EXPECT_TRUE(Zcat(P("big.log.gz")) == content);
  EXPECT_TRUE(DecompressLogFile(ctx_, P("big.log.gz"), P("back.log"), logger_).has_value());
  EXPECT_TRUE(ReadFile(P("back.log")) == content);
}

TEST_F(FileManagementTest, CompressAndRotateFilesArchivesEachFileOnceAndNeverOverwrites) {
  fs::create_directories(P("archived"));
  WriteFile(P("vantora-request.log"), "first\n");
  fs::create_directories(P("folder-request"));
  ManualClock clock(std::chrono::system_clock::now());
  // The list holds a folder, which must be skipped, and the log twice, as overlapping patterns
  // would return it. Rotating the second mention too would add an archive beyond the two counted
  // below.
  const std::vector<std::string> matches = {P("vantora-request.log"), P("folder-request"),
                                            P("vantora-request.log")};
  ASSERT_TRUE(CompressAndRotateFiles(ctx_, logger_, matches, dir_.path(), clock).has_value());
  // Same time stamp again: the first archive stays, the second gets a name of its own.
  WriteFile(P("vantora-request.log"), "second\n");
  ASSERT_TRUE(CompressAndRotateFiles(ctx_, logger_, matches, dir_.path(), clock).has_value());

  std::vector<std::string> archives;
  for (const auto& e : fs::directory_iterator(P("archived"))) archives.push_back(e.path());
  std::sort(archives.begin(), archives.end());
  const std::string stamp = FileTimeStamp(clock.Now());
  ASSERT_EQ(archives.size(), 2u);
  // The clock stands still, so both rotations ask for the same name and the second gets "-1". It
  // sorts first because "-" comes before "." in byte order, hence archives[0] holds "second" and
  // archives[1] holds "first".
  EXPECT_EQ(archives[0], P("archived/vantora-request." + stamp + "-1.log.gz"));
  EXPECT_EQ(archives[1], P("archived/vantora-request." + stamp + ".log.gz"));
  EXPECT_EQ(Zcat(archives[1]), "first\n");
  EXPECT_EQ(Zcat(archives[0]), "second\n");
  EXPECT_EQ(fs::file_size(P("vantora-request.log")), 0u);
  EXPECT_FALSE(fs::exists(P("vantora-request.log.gz")));
  EXPECT_TRUE(logger_.Contains("completed compressing and rotating log file"));

  auto gone = CompressAndRotateFiles(ctx_, logger_, {P("gone.log")}, dir_.path(), clock);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kNotExist));
}

// Every stop rotates the live logs of every tenant; those with no new lines
// must not leave an archive of nothing behind, while those with lines reach
// the archive as before.
TEST_F(FileManagementTest, CompressAndRotateFilesLeavesNoArchiveOfAnEmptyLog) {
  ManualClock clock(std::chrono::system_clock::now());
  WriteFile(P("idle-request.log"), "");
  WriteFile(P("busy-request.log"), "line\n");
  const std::vector<std::string> matches = {P("idle-request.log"), P("busy-request.log")};
  // Round one archives the line of busy-request.log and empties it. Round two finds both logs
  // empty and must add nothing, so one archive remains. The test does not create "archived"
  // itself; the rotation has to.
  for (int stop = 0; stop < 2; ++stop) {
    ASSERT_TRUE(CompressAndRotateFiles(ctx_, logger_, matches, dir_.path(), clock).has_value());
  }
  std::vector<std::string> archives;
  for (const auto& e : fs::directory_iterator(P("archived"))) {
    archives.push_back(e.path().filename().string());
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0], "busy-request." + FileTimeStamp(clock.Now()) + ".log.gz");
  EXPECT_EQ(Zcat(P("archived") / archives[0]), "line\n");
  EXPECT_TRUE(fs::exists(P("idle-request.log")));
  EXPECT_FALSE(fs::exists(P("idle-request.log.gz")));
  EXPECT_EQ(fs::file_size(P("busy-request.log")), 0u);
}

// A rotation whose move into the archive fails leaves the compressed copy
// beside the emptied live file. No later rotation may write over it: it
// goes to the archive first, and while it cannot, the live file keeps its
// new lines. Nothing is lost, whether the archive folder is missing (a file
// stands in its place) or the copy into it breaks off (the disk is full).
TEST_F(FileManagementTest, ACopyLeftByAFailedMoveReachesTheArchiveBeforeANewOne) {
  ManualClock clock(std::chrono::system_clock::now());
  // Large enough, with its random numbers, that the compressed copy exceeds the 64 KiB file size
  // limit set further down, while the copy of "second\n" fits easily.
  const std::string first = LogLines(1 << 20);
  WriteFile(P("vantora-request.log"), first);
  WriteFile(P("archived"), "");
  // As the pattern "request" lists them once the copy is left here.
  const std::vector<std::string> matches = {P("vantora-request.log"), P("vantora-request.log.gz")};
  // The live file is compressed and emptied before the move fails, so from here on the .gz beside
  // it is the only place that holds `first`.
  ASSERT_FALSE(CompressAndRotateFiles(ctx_, logger_, {P("vantora-request.log")}, dir_.path(), clock)
                   .has_value());
  EXPECT_EQ(fs::file_size(P("vantora-request.log")), 0u);
  EXPECT_TRUE(Zcat(P("vantora-request.log.gz")) == first) << "the copy left here was replaced";

  WriteFile(P("vantora-request.log"), "second\n");
  EXPECT_FALSE(CompressAndRotateFiles(ctx_, logger_, matches, dir_.path(), clock).has_value());
  EXPECT_TRUE(Zcat(P("vantora-request.log.gz")) == first) << "the copy left here was replaced";
  EXPECT_EQ(ReadFile(P("vantora-request.log")), "second\n");

  fs::remove(P("archived"));
  {
    // Room for the new copy, not for the one left behind.
    vantora::testing::FileSizeLimit full(64 << 10);
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(CompressAndRotateFiles(ctx_, logger_, matches, dir_.path(), clock).has_value());
  }
  EXPECT_TRUE(Zcat(P("vantora-request.log.gz")) == first) << "the copy left here was replaced";
  EXPECT_EQ(ReadFile(P("vantora-request.log")), "second\n");
  // The rotation created the folder, now that no file stands in its place, and the copy that broke
  // off at the size limit was removed again: no cut-off archive stays behind.
  EXPECT_TRUE(fs::is_empty(P("archived")));

  ASSERT_TRUE(CompressAndRotateFiles(ctx_, logger_, matches, dir_.path(), clock).has_value());
  std::vector<std::string> archived;
  for (const auto& e : fs::directory_iterator(P("archived"))) archived.push_back(Zcat(e.path()));
  std::sort(archived.begin(), archived.end());
  // Sorted by content, not by name: `first` begins with "2" and so comes before "second\n",
  // whichever archive got the numbered name.
  EXPECT_TRUE(archived == (std::vector<std::string>{first, "second\n"}));
  EXPECT_FALSE(fs::exists(P("vantora-request.log.gz")));
  EXPECT_EQ(fs::file_size(P("vantora-request.log")), 0u);
}

TEST(RenameFileTest, PutsTheLocalTimeStampBeforeTheExtension) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 6;
  local.tm_mday = 20;
  local.tm_hour = 10;
  local.tm_min = 22;
  local.tm_sec = 57;
  // -1 lets mktime work out whether daylight saving time applies. As the time is built from local
  // fields and formatted as local time, the expected stamp holds in whatever time zone the test
  // runs.
  local.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 123ms;
  EXPECT_EQ(FileTimeStamp(t), "2026-07-20T10-22-57.123");
  EXPECT_EQ(RenameFile("/l/vantora-request.log", t),
            "/l/vantora-request.2026-07-20T10-22-57.123.log");
  // Only the last dot starts the extension, so "a.b.log" is stamped between "b" and "log"; a name
  // without a dot gets the stamp at its end.
  EXPECT_EQ(RenameFile("plain", t), "plain.2026-07-20T10-22-57.123");
  EXPECT_EQ(RenameFile("a.b.log", t), "a.b.2026-07-20T10-22-57.123.log");
}

TEST_F(FileManagementTest, RotateFileMovesAndReportsEachFailure) {
  WriteFile(P("a"), "data");
  ASSERT_TRUE(RotateFile(ctx_, logger_, P("a"), P("b")).has_value());
  EXPECT_FALSE(fs::exists(P("a")));
  EXPECT_EQ(ReadFile(P("b")), "data");
  auto no_source = RotateFile(ctx_, logger_, P("a"), P("c"));
  ASSERT_FALSE(no_source.has_value());
  EXPECT_TRUE(no_source.error().Message().starts_with("couldn't open source file: "));
  auto no_dest = RotateFile(ctx_, logger_, P("b"), P("none/c"));
  ASSERT_FALSE(no_dest.has_value());
  EXPECT_TRUE(no_dest.error().Message().starts_with("couldn't open dest file: "));
  EXPECT_TRUE(logger_.Contains("failed to create file : " + P("none/c").string()));
  // The source is removed only after a successful copy, so a destination that cannot be created
  // costs no data.
  EXPECT_EQ(ReadFile(P("b")), "data");
}

TEST_F(FileManagementTest, DecompressLogFileReadsEveryMemberAndRejectsDamage) {
  // a.log does not exist, yet the call succeeds: a name not ending in ".gz" is turned away before
  // the file is opened, and no output is created.
  EXPECT_TRUE(DecompressLogFile(ctx_, P("a.log"), P("out"), logger_).has_value());
  EXPECT_FALSE(fs::exists(P("out")));

  WriteFile(P("two.gz"), Gzip("one\n") + Gzip("two\n"));
  ASSERT_TRUE(DecompressLogFile(ctx_, P("two.gz"), P("two"), logger_).has_value());
  EXPECT_EQ(ReadFile(P("two")), "one\ntwo\n");

  // The damaged inputs derive from one valid member and fail at different stages. An empty or
  // plain file fails at the header. The half file has a good header and breaks off while copying.
  // "sum.gz" loses its last eight bytes, the checksum and length. "tail.gz" is whole, but the
  // bytes after it are read as the header of a next member.
  const std::string whole = Gzip(LogLines(20000));
  struct Case {
    std::string name, content, message_start;
  } cases[] = {
      {"empty.gz", "", "failed to create gzip reader with error : EOF"},
      {"plain.gz", "not gzip at all",
       "failed to create gzip reader with error : gzip: invalid header"},
      {"cut.gz", whole.substr(0, whole.size() / 2),
       "failed to copy content to the file with error: unexpected EOF"},
      {"sum.gz", whole.substr(0, whole.size() - 8) + std::string(8, 'x'),
       "failed to copy content to the file with error: flate: "},
      {"tail.gz", whole + "garbage",
       "failed to copy content to the file with error: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    WriteFile(P(c.name), c.content);
    auto r = DecompressLogFile(ctx_, P(c.name), P(c.name + ".out"), logger_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.message_start))
        << c.name << ": " << r.error().Message();
  }
  auto missing = DecompressLogFile(ctx_, P("none.gz"), P("x"), logger_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to open file with error: "));
}

TEST_F(FileManagementTest, MoveFileKeepsTheSourceOnFailureAndWrapsTheCause) {
  WriteFile(P("src"), "payload");
  auto no_folder = MoveFile(P("src"), P("missing/dst"), true);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().Message().starts_with("failed to create destination file: "));
  EXPECT_TRUE(no_folder.error().Is(kNotExist));
  EXPECT_TRUE(fs::exists(P("src")));

  // A copy without deletion leaves the source in place, and the move after it relies on that.
  ASSERT_TRUE(MoveFile(P("src"), P("copy"), false).has_value());
  EXPECT_EQ(ReadFile(P("copy")), "payload");
  ASSERT_TRUE(MoveFile(P("src"), P("dst"), true).has_value());
  EXPECT_FALSE(fs::exists(P("src")));
  EXPECT_EQ(ReadFile(P("dst")), "payload");
  auto gone = MoveFile(P("src"), P("dst2"), true);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Message().starts_with("failed to open source file: "));
  EXPECT_TRUE(gone.error().Is(kNotExist));
}

// Whether it renames or copies, a move never replaces a file that is there:
// it takes the next free name and says which.
TEST_F(FileManagementTest, MoveFileNeverReplacesAFile) {
  for (const bool delete_source : {true, false}) {
    SCOPED_TRACE(delete_source);
    const fs::path dir = P(delete_source ? "moved" : "copied");
    fs::create_directories(dir);
    WriteFile(dir / "x.log.gz", "first");
    WriteFile(P("src"), "second");
    auto taken = MoveFile(P("src"), (dir / "x.log.gz").string(), delete_source);
    ASSERT_TRUE(taken.has_value()) << taken.error().Message();
    // The number goes before the whole ".log.gz", not just before ".gz", so the variant keeps the
    // ending that marks a compressed log.
    EXPECT_EQ(*taken, (dir / "x-1.log.gz").string());
    EXPECT_EQ(ReadFile(dir / "x.log.gz"), "first");
    EXPECT_EQ(ReadFile(*taken), "second");
    EXPECT_EQ(fs::exists(P("src")), !delete_source);
    fs::remove(P("src"));
  }
}

TEST_F(FileManagementTest, TagsReadBackWhatWasSet) {
  WriteFile(P("f"), "x");
  auto absent = GetTag(P("f"), kShippedTag);
  ASSERT_FALSE(absent.has_value());
  // The text of the system error ENODATA, which Linux reports when a file lacks the attribute.
  EXPECT_NE(absent.error().Message().find("no data available"), std::string::npos);
  ASSERT_TRUE(SetTag(P("f"), kShippedTag, "true").has_value());
  EXPECT_EQ(GetTag(P("f"), kShippedTag).value(), "true");
  // Writing 2000 bytes succeeds, but reading stops at 1024, so an overlong value comes back as an
  // error and not as a shortened string.
  ASSERT_TRUE(SetTag(P("f"), kShippedTag, std::string(2000, 'v')).has_value());
  EXPECT_FALSE(GetTag(P("f"), kShippedTag).has_value());
}

TEST_F(FileManagementTest, WatchDirectoryHandsOnCreatedEntriesUntilCancelled) {
  auto missing = WatchDirectory(ctx_, logger_, P("missing"), [](auto&&...) {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to start monitoring: "));
  EXPECT_TRUE(logger_.Contains("failed to start monitoring directory: " + P("missing").string()));

  fs::create_directories(P("watched/sub"));
  Mutex mu;
  std::vector<std::string> seen;
  auto [ctx, cancel] = WithCancel(ctx_);
  TaskGroup task;
  // Written by the watch task and read only after task.Wait(), so it needs no lock. `seen` does
  // need `mu`, because handler calls run in tasks of their own while the test reads it.
  std::optional<Status> result;
  task.Go("watch", [&, ctx = ctx] {
    result = WatchDirectory(
        ctx, logger_, P("watched"),
        [&](const Context&, const std::string& path, const std::any& extra) {
          MutexLock lock(mu);
          seen.push_back(path + std::any_cast<std::string>(extra));
        },
        std::string("#"));
  });
  auto seen_count = [&] {
    MutexLock lock(mu);
    return seen.size();
  };
  // Whatever fails below, the watch ends with the test.
  struct Stop {
    CancelFunc cancel;
    // `stop` is declared after `task` and is therefore destroyed before it, so a failed ASSERT
    // cancels the watch before the task group goes away. On the normal path this is the second
    // call to `cancel`.
    ~Stop() { cancel(); }
  } stop{cancel};
  // The watch starts asynchronously: create files until the first is seen.
  int probes = 0;
  // Files made before the watch is up are not reported, and rewriting an existing file is no
  // creation, so each attempt uses new names. The files in "sub" are there to show that the watch
  // does not descend into subfolders.
  ASSERT_TRUE(WaitUntil([&] {
    ++probes;
    WriteFile(P("watched/sub/ignored" + std::to_string(probes)), "x");
    WriteFile(P("watched/probe" + std::to_string(probes)), "x");
    return seen_count() > 0;
  }));
  WriteFile(P("outside"), "x");
  // A rename into the folder reaches the watch as a move and not as a creation, so it is tested on
  // its own.
  fs::rename(P("outside"), P("watched/moved"));
  const bool moved_seen = WaitUntil([&] {
    MutexLock lock(mu);
    return std::find(seen.begin(), seen.end(), P("watched/moved").string() + "#") != seen.end();
  });
  cancel();
  task.Wait();
  ASSERT_TRUE(moved_seen);
  ASSERT_TRUE(result.has_value() && result->has_value());
  MutexLock lock(mu);
  for (const auto& s : seen) EXPECT_EQ(s.find("ignored"), std::string::npos) << s;
  EXPECT_TRUE(logger_.Contains("Stopped watching directory: " + P("watched").string()));
}

TEST(TenantFolderName, OnlyOneFolderInsideItsParent) {
  for (std::string_view id : {"t1", "tenant-07", "a.b", "..x", "x"}) {
    EXPECT_TRUE(IsUsableTenantFolderName(id)) << id;
  }
  const std::string too_long(256, 'a');
  // "a\0b" is given its length, because a view built from the bare literal would end at the NUL
  // byte and hold the acceptable name "a". The 256 bytes of `too_long` are one over the limit;
  // 255, checked last, still pass.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("../etc"),
                              std::string_view("a\\b"), std::string_view("a\0b", 3),
                              std::string_view(".splitting-1-2"), std::string_view(too_long)}) {
    EXPECT_FALSE(IsUsableTenantFolderName(id)) << id;
  }
  EXPECT_TRUE(IsUsableTenantFolderName(std::string(255, 'a')));
}

}  // namespace
}  // namespace vantora::app::filemanagement
