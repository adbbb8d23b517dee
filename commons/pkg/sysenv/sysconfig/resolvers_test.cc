/*
 * Exercises the file-backed source against real files in a temporary directory: lookups, edits in
 * memory, and what Save then leaves on disk. The fixture writes the YAML text and opens a resolver
 * over it. Edits touch only the parsed tree until Save, so tests of the written result read the
 * file back or check its metadata. Expected texts are compared in full, which makes the wording of
 * errors part of what is pinned here.
 */
#include "commons/pkg/sysenv/sysconfig/resolvers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::sysconfig {
namespace {

using ::vantora::testing::ReadFile;
using ::vantora::testing::RecordingLogger;
using ::vantora::testing::TempDir;
using ::vantora::testing::WriteFile;

class FileResolverTest : public ::testing::Test {
 protected:
  // Empty content writes no file at all, so the resolver starts from a missing file rather than
  // from an empty one. The resolver gets a lock of its own, and the test is its only user, so
  // Lookup and AllKeys may be called without holding it.
  std::unique_ptr<ConfigFileResolver> Open(const std::string& content) {
    if (!content.empty()) WriteFile(path_, content);
    auto r = std::make_unique<ConfigFileResolver>(std::make_shared<SharedMutex>(), path_,
                                                  std::make_shared<RecordingLogger>());
    EXPECT_TRUE(r->Init(Context::Background()).has_value());
    return r;
  }
  struct stat Stat() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st;
  }

  // Must stay ahead of path_, whose initializer calls dir_.path(); members are initialized in
  // declaration order.
  TempDir dir_;
  std::string path_ = (dir_.path() / "system.yaml").string();
};

TEST_F(FileResolverTest, LookupAnswersAndMisses) {
  // Quoting and tags decide the type: "8036" in quotes stays a string while the bare number is an
  // int, and a bare yes is text, whereas the !!bool tag turns the same word into a failed
  // conversion. The last entry has a sequence as its key, which a lookup meets only when nothing
  // before it matched.
  auto r = Open(
      "a:\n  b: 5\n  q: \"8036\"\n  n: 8036\n  h: 0x1F\n  f: 2.5\n  t: yes\n  bt: !!bool yes\n"
      "  s: [x, {y: z}]\n  nul: ~\n  l: [1, true, c]\n"
      "? [k]\n: v\n");
  struct Case {
    std::string key;
    std::string want;  // "value/<text>" or "none/<details>"
  };
  // A miss carries its reason. Going below the scalar a.b is a plain "not found", a mapping such
  // as a has no value of its own, and a.s fails at its second element, index 1. Looking for z runs
  // into the sequence key and reports that instead of "not found".
  const std::vector<Case> cases = {
      {"a.q", "value/string/8036"},
      {"a.n", "value/int/8036"},
      {"a.f", "value/float64/2.5"},
      {"a.t", "value/string/yes"},
      {"a.nul", "value/nil/"},
      {"a.l", "value/list/1,true,c"},
      {"a.h", "none/cannot convert \"0x1F\" to a base-10 integer"},
      {"a.bt", "none/cannot convert \"yes\" to a boolean"},
      {"a.b.c", "none/config key not found: a.b.c"},
      {"a", "none/key 'a' resolved as unexpected node kind: Mapping"},
      {"a.s", "none/unexpected node kind at key 'a.s[1]'. expected 'Scalar' but found 'Mapping'"},
      {"z", "none/unexpected node kind at key 'z'. expected 'Scalar' but found 'Sequence'"},
  };
  for (const auto& c : cases) {
    const ConfigValue v = r->Lookup(c.key);
    const std::string got =
        v.Found() ? "value/" + std::string(v.value.TypeName()) + "/" + ValueText(v.value)
                  : "none/" + v.source_details;
    EXPECT_EQ(got, c.want) << c.key;
  }
  EXPECT_EQ(r->Lookup("a.q").origin, "File(" + path_ + ")");
  // Keys come in file order, not sorted. Keys whose Lookup fails (a.h, a.bt, a.s) are still
  // listed, but the entry with the sequence key is not.
  std::vector<std::string> keys = r->AllKeys();
  EXPECT_EQ(keys, (std::vector<std::string>{"a.b", "a.q", "a.n", "a.h", "a.f", "a.t", "a.bt", "a.s",
                                            "a.nul", "a.l"}));
}

TEST_F(FileResolverTest, SetValueCreatesTypedNodesAndSaveKeepsTheMode) {
  auto r = Open("vantora:\n  httpPort: 8036\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(r->SetValue("vantora.grpcPort", Value(9000)).has_value());
  ASSERT_TRUE(r->SetValue("vantora.tls.name", Value("8037")).has_value());
  ASSERT_TRUE(r->SetValue("vantora.list", Value(Value::List{Value("a"), Value(2)})).has_value());
  // Replaces an int by a string: the entry keeps its place in the file, and the new text is quoted
  // so that it reads back as a string.
  ASSERT_TRUE(r->SetValue("vantora.httpPort", Value("8038")).has_value());
  ASSERT_TRUE(r->Save(Context::Background()).has_value());
  EXPECT_EQ(ReadFile(path_),
            "vantora:\n"
            "  httpPort: \"8038\"\n"
            "  grpcPort: 9000\n"
            "  tls:\n"
            "    name: \"8037\"\n"
            "  list:\n"
            "    - \"a\"\n"
            "    - 2\n");
  // The mask drops the file type bits, leaving the permissions set by chmod above.
  EXPECT_EQ(Stat().st_mode & 07777, 0640u);
  // Writing below a scalar is refused, unlike the lookup of a.b.c, which merely misses.
  EXPECT_EQ(r->SetValue("vantora.httpPort.x", Value(1)).error().Message(),
            "could not set value for key 'vantora.httpPort.x': unexpected node kind at key "
            "'vantora.httpPort.x'. expected 'Mapping' but found 'Scalar'");
  EXPECT_EQ(r->SetValue("vantora.m", Value(Value::Map{})).error().Message(),
            "could not set value for key 'vantora.m': unsupported value type: map (value: map[])");
}

TEST_F(FileResolverTest, SaveLeavesAnUnchangedFileAlone) {
  auto r = Open("a: 1   \r\n\r\nb:\n  c: x\n");
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
  // The file differs from the rendered tree byte for byte (CR LF, trailing
  // blanks, a blank line), so it is written.
  ASSERT_TRUE(r->Save(Context::Background()).has_value());
  EXPECT_EQ(ReadFile(path_), "a: 1\nb:\n  c: x\n");

  // Puts the time back after the write above, so a second write would show as a newer modification
  // time. Setting a to 1 again renders the same bytes, so Save succeeds without touching the file.
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
  ASSERT_TRUE(r->SetValue("a", Value(1)).has_value());
  ASSERT_TRUE(r->Save(Context::Background()).has_value());
  EXPECT_EQ(Stat().st_mtim.tv_sec, 1000000000);
}

TEST_F(FileResolverTest, EmptyTreeOfAMissingFileIsNeverWritten) {
  auto r = Open("");
  // The edit is visible in memory, and Save reports success although it creates nothing.
  ASSERT_TRUE(r->SetValue("a.b", Value("x")).has_value());
  EXPECT_EQ(r->GetValue("a.b").value, Value("x"));
  ASSERT_TRUE(r->Save(Context::Background()).has_value());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(FileResolverTest, DeleteRemovesEmptiedSections) {
  auto r = Open("a:\n  b:\n    c: 1\n  d: 2\ne: 3\n");
  // Removing c empties b, which goes too, while a survives because it still holds d. Deleting the
  // absent a.x.y succeeds and changes nothing. Once a.d is gone, a disappears as well.
  ASSERT_TRUE(r->Delete("a.b.c").has_value());
  ASSERT_TRUE(r->Delete("a.x.y").has_value());
  EXPECT_EQ(r->AllKeys(), (std::vector<std::string>{"a.d", "e"}));
  ASSERT_TRUE(r->Delete("a.d").has_value());
  ASSERT_TRUE(r->Save(Context::Background()).has_value());
  EXPECT_EQ(ReadFile(path_), "e: 3\n");
}

}  // namespace
}  // namespace vantora::sysconfig
