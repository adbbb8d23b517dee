// Every file of every fuzzing corpus through its entry, compiled as the
// service is: the crashes the fuzzers found stay fixed, and the seeds keep
// passing, without clang in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commons/testing/build_paths.h"
#include "fuzz/targets.h"

namespace vantora::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  std::string (*entry)(std::string_view);
};

// The same names as the fuzzing programs and their corpus folders.
constexpr Target kTargets[] = {
    {"system_yaml", FuzzSystemYaml},
    {"encrypted_value", FuzzEncryptedValue},
    {"jwt", FuzzJwt},
    {"scopes", FuzzScopes},
    {"log_lines", FuzzLogLines},
    {"bundle_request", FuzzBundleRequest},
    {"tenant_keys", FuzzTenantKeys},
    {"http_heads", FuzzHttpHeads},
};

// Test names and failures show the target's name.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

fs::path CorpusRoot() { return fs::path(vantora::testing::kSourceDir) / "fuzz" / "corpus"; }

class CorpusReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplayTest, EveryFileKeepsTheProperties) {
  const fs::path dir = CorpusRoot() / GetParam().name;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ASSERT_TRUE(in.good() || in.eof()) << file;
    EXPECT_EQ(GetParam().entry(bytes.str()), "") << file.filename();
  }
}

INSTANTIATE_TEST_SUITE_P(Corpora, CorpusReplayTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& target_info) {
                           return std::string(target_info.param.name);
                         });

TEST(CorpusReplayTest, EveryCorpusHasItsTarget) {
  std::set<std::string> known;
  for (const Target& t : kTargets) known.insert(t.name);
  for (const auto& entry : fs::directory_iterator(CorpusRoot())) {
    EXPECT_TRUE(known.contains(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
}  // namespace vantora::fuzz
