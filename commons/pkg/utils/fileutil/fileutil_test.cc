#include "commons/pkg/utils/fileutil/fileutil.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  std::filesystem::create_symlink("missing-target", tmp.path() / "e.log");

  auto all = GetFilesInfoFromDir(tmp.path().string());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"a.log", "b.log", "c", "d.txt", "e.log"}));
  EXPECT_TRUE((*all)[2].is_dir);
  EXPECT_EQ((*all)[1].size, 2);

  int asked = 0;
  DirFilter logs = [&](const FileInfo& f) {
    ++asked;
    return f.name.ends_with(".log");
  };
  DirFilter never_reached = [](const FileInfo& f) { return f.name != "b.log"; };
  auto filtered = GetFilesInfoFromDir(tmp.path().string(), {logs, nullptr, never_reached});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(Names(*filtered), (std::vector<std::string>{"a.log", "e.log"}));
  EXPECT_EQ(asked, 5);
}

TEST(FileUtilTest, MissingFolderIsAnError) {
  auto r = GetFilesInfoFromDir("/nonexistent/folder");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kNotExist));
}

}  // namespace
}  // namespace vantora::fileutil
