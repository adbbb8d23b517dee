/*
 * Table tests for the three path functions, in which a mismatch also prints the input that caused
 * it.
 */
#include "commons/pkg/utils/fileutil/path.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora::fileutil {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(PathTest, CleanPath) {
  // In the first row "var" is popped by the ".." after it, which leaves "opt", "p" and "x". In
  // "../..//a/./b/.." the two leading ".." stay and only "b" is popped.
  const Case cases[] = {
      {"/opt//p/./var/../x/", "/opt/p/x"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"", "."},
      {"./", "."},
      {"rel/dir/", "rel/dir"},
      {"/", "/"},
      {"//", "/"},
      {"..", ".."},
      {"../..//a/./b/..", "../../a"},
      {"a/b/../..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinPath) {
  struct JoinCase {
    std::string dir;
    std::string name;
    std::string want;
  };
  // "a" with "../b" is cleaned as "a/../b", hence "b"; "/" with ".." becomes "//..", which stays
  // at the root.
  const JoinCase cases[] = {
      {"/var/log", "a.log", "/var/log/a.log"},
      {"/var/log/", "a.log", "/var/log/a.log"},
      {"/var/log", "", "/var/log"},
      {"", "a.log", "a.log"},
      {"", "", ""},
      {".", "", "."},
      {"a", "../b", "b"},
      {"a", "../../b", "../b"},
      {"/", "..", "/"},
      {"a//b", "./c/", "a/b/c"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

// Unlike std::filesystem's parent_path: "." for a bare name, and the text
// before the last "/" kept as it is.
TEST(PathTest, DirOf) {
  // Only the last "/" is cut off, so "a//b" keeps one and gives "a/".
  const Case cases[] = {
      {"a.log", "."},  {"", "."},      {"/a", "/"},  {"/", "/"}, {"/var/log/a", "/var/log"},
      {"a/b/", "a/b"}, {"a//b", "a/"}, {"./a", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(DirOf(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vantora::fileutil
