/*
 * Drives the rotating writer against a temporary folder and a hand-moved clock, so that backup
 * names and ages come out as fixed values. The fixture supplies the options, the expected backup
 * names and planted backups; the tests then write, rotate or clean up and compare what the folders
 * hold. Clean-up is mostly run by calling CleanUp on the test's own thread, which needs no
 * waiting; the last test relies on the background task instead and polls for its result.
 */
#include "rotation/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commons/testing/testing.h"

namespace vantora::rotation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vantora::testing::Gunzip;
using vantora::testing::ReadFile;
using vantora::testing::TempDir;
using vantora::testing::WaitUntil;
using vantora::testing::WriteFile;

// A UTC time, matching options that leave local_time false. The odd 123 ms make the millisecond
// part of a backup name visible: 2026-01-05T10-20-30.123.
const std::chrono::system_clock::time_point kStart =
    std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 10h + 20min + 30s + 123ms;

// Directory iteration has no defined order, so the names are sorted to be comparable. A folder
// that does not exist yet gives an empty list instead of an exception. Subfolders are listed like
// files.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RotationTest : public ::testing::Test {
 protected:
  // Neither the log folder nor the backup folder is created here, so a test that writes straight
  // away also needs the writer to create them. All options share the one clock_, so advancing it
  // affects loggers that already exist.
  Options MakeOptions() {
    Options o;
    o.filename = dir_.path() / "log" / "vantora-service.log";
    o.backup_dir = archive_;
    o.max_size = 1;
    o.clock = clock_;
    return o;
  }
  // An empty folder and a bare file name make BackupName return the name alone. Expectations built
  // this way follow the code under test; the literals in the BackupNames test are what pin the
  // format itself.
  std::string Backup(std::chrono::system_clock::time_point t, std::string_view suffix = "") {
    return BackupName("vantora-service.log", "", false, t).string() + std::string(suffix);
  }
  // A backup as an earlier rotation would have left it.
  void PutBackup(std::chrono::system_clock::time_point t, std::string_view suffix = "") {
    // Does nothing when the folder is already there, so a test can plant several backups in a row.
    fs::create_directories(archive_);
    // The text names the plain backup even when the suffix is ".gz", so a planted ".gz" file is
    // not real gzip data and cannot be unpacked.
    WriteFile(archive_ / Backup(t, suffix), "backup " + Backup(t));
  }

  // archive_ is initialised from dir_, so dir_ must stay declared before it. Loggers are locals of
  // the test bodies and so are destroyed, with their task joined, before the folder object is.
  TempDir dir_;
  fs::path archive_ = dir_.path() / "log" / "archived";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
};

TEST_F(RotationTest, BackupNames) {
  EXPECT_EQ(BackupName("/v/log/vantora-service.log", "/v/log/archived", false, kStart),
            "/v/log/archived/vantora-service-2026-01-05T10-20-30.123.log");
  EXPECT_EQ(BackupName("/v/log/vantora-service.log", "", false, kStart),
            "/v/log/vantora-service-2026-01-05T10-20-30.123.log");
  // Only the last dot starts the extension: "app.1.log" splits into "app.1" and ".log". Without a
  // dot, as in the next case, the time simply ends the name.
  EXPECT_EQ(BackupName("/v/log/app.1.log", "", false, kStart),
            "/v/log/app.1-2026-01-05T10-20-30.123.log");
  EXPECT_EQ(BackupName("/v/log/noext", "", false, kStart), "/v/log/noext-2026-01-05T10-20-30.123");
}

TEST_F(RotationTest, RotatesWhenTheNextWriteWouldPassTheLimit) {
  Logger logger(MakeOptions());
  // Ten bytes short of the limit: the next ten bring the file to exactly 1048576, which is still
  // allowed, and a single byte more forces the rotation.
  const std::string first(kMegabyte - 10, 'a');
  ASSERT_EQ(logger.Write(first), first.size());
  // Exactly up to the limit: no rotation.
  ASSERT_EQ(logger.Write("0123456789"), 10u);
  EXPECT_FALSE(fs::exists(archive_));
  // 30.123 s plus 1.5 s is 31.623 s, so the name expected below proves that the backup carries the
  // time of rotation and not the time the file was opened.
  clock_->Advance(1500ms);
  ASSERT_EQ(logger.Write("b"), 1u);

  auto backup = archive_ / "vantora-service-2026-01-05T10-20-31.623.log";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(fs::file_size(backup), static_cast<std::uintmax_t>(kMegabyte));
  EXPECT_EQ(ReadFile(MakeOptions().filename), "b");
}

// Rotations within one millisecond: the backup already there keeps its
// lines, the new one takes the next millisecond's name.
TEST_F(RotationTest, ABackupOfTheSameMillisecondIsNeverReplaced) {
  // The clock stands still throughout, so each rotation asks for a name that is taken. The first
  // steps from .123 to .124, the second has to step over two names to .125.
  PutBackup(kStart);
  Logger logger(MakeOptions());
  ASSERT_EQ(logger.Write("first"), 5u);
  ASSERT_TRUE(logger.Rotate().has_value());
  ASSERT_EQ(logger.Write("second"), 6u);
  ASSERT_TRUE(logger.Rotate().has_value());
  EXPECT_EQ(ReadFile(archive_ / Backup(kStart)), "backup " + Backup(kStart));
  EXPECT_EQ(ReadFile(archive_ / Backup(kStart + 1ms)), "first");
  EXPECT_EQ(ReadFile(archive_ / Backup(kStart + 2ms)), "second");
}

TEST_F(RotationTest, WriteLongerThanTheLimitFails) {
  Logger logger(MakeOptions());
  // One byte over the limit. The refusal has to come before the live file is opened, since the
  // test also expects that no file was created.
  auto r = logger.Write(std::string(kMegabyte + 1, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(fs::exists(MakeOptions().filename));

  // MaxSize 0 means 100 megabytes.
  Options o = MakeOptions();
  o.max_size = 0;
  Logger big(o);
  auto too_long = big.Write(std::string(100 * kMegabyte + 1, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(),
            "write length 104857601 exceeds maximum file size 104857600");
}

TEST_F(RotationTest, ExistingFileAtStartUp) {
  Options o = MakeOptions();
  fs::create_directories(o.filename.parent_path());

  // Size plus the first write below the limit: appended, and counted on.
  WriteFile(o.filename, std::string(kMegabyte - 20, 'a'));
  {
    // A file found at start-up is judged more strictly than one already open: here a total equal
    // to the limit rotates, while a later write may fill the file exactly. The block ends this
    // logger, joining its task, before the backup folder is removed below.
    Logger logger(o);
    ASSERT_TRUE(logger.Write("0123456789").has_value());
    EXPECT_EQ(fs::file_size(o.filename), static_cast<std::uintmax_t>(kMegabyte - 10));
    EXPECT_FALSE(fs::exists(archive_));
    // 1048566 bytes are in the file and 11 more make 1048577, one over the limit. A count that
    // ignored the bytes found at start-up would see only 21.
    ASSERT_TRUE(logger.Write("0123456789x").has_value());  // passes the limit
    EXPECT_EQ(ReadFile(o.filename), "0123456789x");
    EXPECT_EQ(Names(archive_).size(), 1u);
  }

  // Size plus the first write equal to the limit: rotated first.
  fs::remove_all(archive_);
  // 1048571 bytes plus the 5 written next equal the limit exactly.
  WriteFile(o.filename, std::string(kMegabyte - 5, 'a'));
  Logger logger(o);
  ASSERT_TRUE(logger.Write("12345").has_value());
  EXPECT_EQ(ReadFile(o.filename), "12345");
  EXPECT_THAT(Names(archive_), ElementsAre(Backup(kStart)));

  // The default limit takes the same path: a sparse file just under 100 MB.
  Options d = MakeOptions();
  d.max_size = 0;
  d.filename = o.filename.parent_path() / "big.log";
  d.backup_dir = dir_.path() / "big-archive";
  WriteFile(d.filename, "");
  // Growing the file by resizing avoids writing 100 MB. Its 104857595 bytes plus 5 reach
  // 104857600, the default limit, exactly.
  fs::resize_file(d.filename, 100 * kMegabyte - 5);
  Logger big(d);
  ASSERT_TRUE(big.Write("12345").has_value());
  EXPECT_EQ(ReadFile(d.filename), "12345");
  EXPECT_EQ(Names(d.backup_dir).size(), 1u);
}

TEST_F(RotationTest, NewFileKeepsModeAndOwner) {
  Options o = MakeOptions();
  Logger logger(o);
  ASSERT_TRUE(logger.Write("first").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(o.filename.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // a new file of its own

  // 0640 differs from the 0600 of a fresh file, so the check after the rotation can tell a mode
  // carried over from the default one.
  ASSERT_EQ(::chmod(o.filename.c_str(), 0640), 0);
  // Giving a file to another user needs root, so ownership is set and checked only when the test
  // runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(o.filename.c_str(), 1234, 4321), 0);
  }
  ASSERT_TRUE(logger.Rotate().has_value());
  ASSERT_EQ(::stat(o.filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(ReadFile(archive_ / Backup(kStart)), "first");
}

TEST_F(RotationTest, CloseThenWriteAppendsAndCountsOn) {
  Options o = MakeOptions();
  Logger logger(o);
  // 614400 bytes. After the reopening, 614401 plus another chunk is 1228801 and passes the limit;
  // a count restarted at zero would reach only 614400 and not rotate.
  const std::string chunk(600 * 1024, 'a');
  ASSERT_TRUE(logger.Write(chunk).has_value());
  ASSERT_TRUE(logger.Close().has_value());
  ASSERT_TRUE(logger.Close().has_value());  // closing twice is harmless
  ASSERT_TRUE(logger.Write("b").has_value());
  EXPECT_EQ(fs::file_size(o.filename), chunk.size() + 1);
  // The count went on from the file's size, so this one rotates.
  ASSERT_TRUE(logger.Write(chunk).has_value());
  EXPECT_EQ(fs::file_size(o.filename), chunk.size());
  EXPECT_EQ(Names(archive_).size(), 1u);
}

TEST_F(RotationTest, NoHoleWhenTheFileIsTruncatedUnderTheWriter) {
  Options o = MakeOptions();
  Logger logger(o);
  ASSERT_TRUE(logger.Write("before truncation\n").has_value());
  // Empties the file behind the open descriptor. A writer going on from its old offset of 18 would
  // leave 18 zero bytes before the new line; appending puts it at the current end.
  fs::resize_file(o.filename, 0);
  ASSERT_TRUE(logger.Write("after\n").has_value());
  EXPECT_EQ(ReadFile(o.filename), "after\n");
}

TEST_F(RotationTest, CleanUpByCountAndCompression) {
  Options o = MakeOptions();
  o.max_backups = 10;
  o.compress = true;
  o.keep_last_decompressed = 1;
  std::vector<std::chrono::system_clock::time_point> times;
  // Index 0 is twelve days before kStart and index 11 one day before, so the list runs from oldest
  // to newest.
  for (int i = 0; i < 12; ++i) times.push_back(kStart - std::chrono::hours(24) * (12 - i));
  for (auto t : times) PutBackup(t);

  Logger logger(o);
  ASSERT_TRUE(logger.CleanUp().has_value());

  std::vector<std::string> want;
  // Ten of the twelve are kept, so indexes 0 and 1 go. Of the rest, 2 to 10 are compressed and 11,
  // the newest, stays plain.
  for (int i = 2; i < 11; ++i) want.push_back(Backup(times[i], ".gz"));
  want.push_back(Backup(times[11]));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(archive_), want);
  EXPECT_EQ(Gunzip(archive_ / Backup(times[5], ".gz")), "backup " + Backup(times[5]));
}

TEST_F(RotationTest, CompressedTwinCountsAsOne) {
  Options o = MakeOptions();
  o.max_backups = 2;
  PutBackup(kStart - 72h);
  PutBackup(kStart - 48h);
  // The plain file and its ".gz" share one rotation time and use up one of the two places. Counted
  // as two, they and the 24-hour backup would exceed the limit. With compress off, the pair is
  // left as it is.
  PutBackup(kStart - 48h, ".gz");
  PutBackup(kStart - 24h);
  Logger logger(o);
  ASSERT_TRUE(logger.CleanUp().has_value());
  EXPECT_THAT(Names(archive_),
              ElementsAre(Backup(kStart - 48h), Backup(kStart - 48h, ".gz"), Backup(kStart - 24h)));
}

TEST_F(RotationTest, KeepLastDecompressedZeroCompressesAll) {
  Options o = MakeOptions();
  o.compress = true;
  o.keep_last_decompressed = 0;
  PutBackup(kStart - 48h);
  PutBackup(kStart - 24h);
  Logger logger(o);
  ASSERT_TRUE(logger.CleanUp().has_value());
  EXPECT_THAT(Names(archive_),
              ElementsAre(Backup(kStart - 48h, ".gz"), Backup(kStart - 24h, ".gz")));
}

TEST_F(RotationTest, CleanUpByAge) {
  Options o = MakeOptions();
  o.max_age = 2;
  // All three files are written just now, so only the time in their names can set them apart. The
  // cutoff is 48 hours: 49 is too old, 47 is not until the clock moves on by two.
  PutBackup(kStart - 49h);
  PutBackup(kStart - 47h);
  PutBackup(kStart - 1h);
  Logger logger(o);
  ASSERT_TRUE(logger.CleanUp().has_value());
  EXPECT_THAT(Names(archive_), ElementsAre(Backup(kStart - 47h), Backup(kStart - 1h)));
  // Time passes: the next pass removes what has grown too old.
  clock_->Advance(2h);
  ASSERT_TRUE(logger.CleanUp().has_value());
  EXPECT_THAT(Names(archive_), ElementsAre(Backup(kStart - 1h)));
}

// The limits give clean-up every reason to act: one backup, one day, everything compressed. The
// names fail in different ways, such as another prefix, another extension, or a month 13 that is
// no valid time.
TEST_F(RotationTest, ForeignFilesAreLeftAlone) {
  Options o = MakeOptions();
  o.max_backups = 1;
  o.max_age = 1;
  o.compress = true;
  o.keep_last_decompressed = 0;
  fs::create_directories(archive_);
  const std::vector<std::string> foreign = {
      "vantora-request-2020-01-01T00-00-00.000.log",
      "vantora-service-2020-01-01T00-00-00.000.txt",
      "vantora-service-garbage.log",
      "vantora-service-2020-13-01T00-00-00.000.log",
      "vantora-service.log",
      "notes",
  };
  for (const auto& name : foreign) WriteFile(archive_ / name, "keep");
  // The name alone is that of an old backup, so it takes a check of the file type to spare it.
  fs::create_directories(archive_ / Backup(kStart - 100h));  // a folder, not a backup
  Logger logger(o);
  ASSERT_TRUE(logger.CleanUp().has_value());
  std::vector<std::string> want = foreign;
  want.push_back(Backup(kStart - 100h));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(archive_), want);
}

TEST_F(RotationTest, FailedCompressionLeavesThePlainBackup) {
  Options o = MakeOptions();
  o.compress = true;
  PutBackup(kStart - 48h);
  PutBackup(kStart - 24h);
  // A folder where the compressed file should go.
  fs::create_directories(archive_ / Backup(kStart - 48h, ".gz"));
  Logger logger(o);
  auto s = logger.CleanUp();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("failed to open compressed log file: "));
  // Only the blocked backup is checked; the test does not say what becomes of the other one.
  EXPECT_TRUE(fs::is_regular_file(archive_ / Backup(kStart - 48h)));
}

TEST_F(RotationTest, BackgroundCleanUpAfterRotation) {
  Options o = MakeOptions();
  o.max_backups = 2;
  o.compress = true;
  o.keep_last_decompressed = 1;
  PutBackup(kStart - 72h);
  PutBackup(kStart - 48h);
  Logger logger(o);
  ASSERT_TRUE(logger.Write("live").has_value());
  ASSERT_TRUE(logger.Rotate().has_value());
  // Newest plain, one compressed, the oldest gone: done by the task.
  std::vector<std::string> want = {Backup(kStart), Backup(kStart - 48h, ".gz")};
  // Sorted because Names returns sorted lists and the comparison is by position.
  std::sort(want.begin(), want.end());
  // The task runs on its own thread, so the folder is polled until it matches. On failure the
  // folder is read again, and the printed list shows its state at that moment.
  EXPECT_TRUE(WaitUntil([&] { return Names(archive_) == want; }))
      << ::testing::PrintToString(Names(archive_));
}

}  // namespace
}  // namespace vantora::rotation
