/*
 * Tests the listing and the moves against real files in temporary folders, and the numbering of
 * names as plain string work. The rename test builds up in stages on one folder: a single refused
 * move, then several concurrent movers aiming at the same taken name, then a search that runs out
 * of attempts. Later checks rely on the file written first still being there with its first
 * content.
 */
#include "commons/pkg/utils/fileutil/fileutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"

namespace vantora::fileutil {
namespace {

std::vector<std::string> Names(const std::vector<FileInfo>& infos) {
  std::vector<std::string> names;
  for (const auto& i : infos) names.push_back(i.name);
  return names;
}

TEST(FileUtilTest, ListsInNameOrderThroughFilters) {
  vantora::testing::TempDir tmp;
  vantora::testing::WriteFile(tmp.path() / "b.log", "bb");
  vantora::testing::WriteFile(tmp.path() / "a.log", "a");
  vantora::testing::WriteFile(tmp.path() / "d.txt", "d");
  std::filesystem::create_directory(tmp.path() / "c");
  // The link's target does not exist, so the listing succeeds only if the link itself is examined;
  // following it would fail with ENOENT.
  std::filesystem::create_symlink("missing-target", tmp.path() / "e.log");

  auto all = GetFilesInfoFromDir(tmp.path().string());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"a.log", "b.log", "c", "d.txt", "e.log"}));
  EXPECT_TRUE((*all)[2].is_dir);
  EXPECT_EQ((*all)[1].size, 2);

  // Counts calls to the first filter, to show that it sees each entry once.
  int asked = 0;
  DirFilter logs = [&](const FileInfo& f) {
    ++asked;
    return f.name.ends_with(".log");
  };
  DirFilter never_reached = [](const FileInfo& f) { return f.name != "b.log"; };
  // The null filter in the middle must pass entries on. The last filter gets the three .log names
  // and drops b.log, which leaves a.log and e.log.
  auto filtered = GetFilesInfoFromDir(tmp.path().string(), {logs, nullptr, never_reached});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(Names(*filtered), (std::vector<std::string>{"a.log", "e.log"}));
  // Five entries, the folder and the link included, each put to the first filter once.
  EXPECT_EQ(asked, 5);
}

TEST(FileUtilTest, MissingFolderIsAnError) {
  auto r = GetFilesInfoFromDir("/nonexistent/folder");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kNotExist));
}

// The rows cover a dot in a folder name, a leading dot, dots inside the base name and a bare
// ".gz". In the long timestamped name only the last dot before ".gz" counts, so the number lands
// after "123".
TEST(FileUtilTest, NumberedNamesKeepTheFolderAndWhatTheNameSays) {
  struct Case {
    const char* path;
    int n;
    const char* want;
  } cases[] = {
      {"a/x.log.gz", 0, "a/x.log.gz"},
      {"a/x.log.gz", 2, "a/x-2.log.gz"},
      {"a/x.2026-07-20T10-22-57.123.log.gz", 1, "a/x.2026-07-20T10-22-57.123-1.log.gz"},
      {"a/x.log", 1, "a/x-1.log"},
      {"a.d/x", 1, "a.d/x-1"},
      {"a.d/.hidden", 1, "a.d/.hidden-1"},
      {"a/.gz", 1, "a/.gz-1"},
      {"plain", 3, "plain-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberedName(c.path, c.n), c.want) << c.path;
}

// Movers that meet at one name each keep their own file: nothing that is
// there already is replaced, whoever comes second takes the next name.
TEST(FileUtilTest, RenamesNeverReplaceAFile) {
  vantora::testing::TempDir tmp;
  const auto p = [&](const std::string& name) { return (tmp.path() / name).string(); };
  vantora::testing::WriteFile(p("kept.log.gz"), "kept");
  vantora::testing::WriteFile(p("new"), "new");
  // A refused move must leave both files as they were, so the contents of each are read back.
  auto refused = RenameNoReplace(p("new"), p("kept.log.gz"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kExist));
  EXPECT_EQ(vantora::testing::ReadFile(p("kept.log.gz")), "kept");
  EXPECT_EQ(vantora::testing::ReadFile(p("new")), "new");
  EXPECT_TRUE(RenameNoReplace(p("none"), p("other")).error().Is(kNotExist));

  constexpr int kMovers = 8;
  for (int i = 0; i < kMovers; ++i)
    vantora::testing::WriteFile(p(Format("m%d", i)), Format("%d", i));
  // Each mover writes only its own slot and the vector is not resized meanwhile, so the slots need
  // no lock. The initial error makes a task that did not run show up as a failure.
  std::vector<Result<std::string>> taken(kMovers, std::unexpected(Error("not run")));
  {
    TaskGroup movers;
    for (int i = 0; i < kMovers; ++i) {
      movers.Go("movers",
                [&, i] { taken[i] = RenameToFreeName(p(Format("m%d", i)), p("kept.log.gz")); });
    }
  }
  std::set<std::string> names;
  for (int i = 0; i < kMovers; ++i) {
    ASSERT_TRUE(taken[i].has_value()) << taken[i].error().Message();
    // Each file holds its mover's number, so finding it at the returned name shows that no other
    // mover overwrote it.
    EXPECT_EQ(vantora::testing::ReadFile(*taken[i]), Format("%d", i));
    names.insert(*taken[i]);
  }
  // A set drops duplicates, so eight names left means that no two movers were given the same one.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kMovers));
  EXPECT_FALSE(names.contains(p("kept.log.gz")));
  // Every mover tries number 1 before any higher one, so one of them must have taken it, whatever
  // the timing.
  EXPECT_TRUE(names.contains(p("kept-1.log.gz")));
  EXPECT_EQ(vantora::testing::ReadFile(p("kept.log.gz")), "kept");

  // This callback refuses every name and touches no file. The three attempts go to kept.log.gz,
  // kept-1.log.gz and kept-2.log.gz, and then the search gives up.
  auto full = PlaceAtFreeName(
      p("kept.log.gz"),
      [](const std::string&) -> Status { return std::unexpected(Error("taken", kExist)); }, 3);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(kExist));
}

}  // namespace
}  // namespace vantora::fileutil
