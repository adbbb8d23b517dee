#include "commons/pkg/crypto/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>

#include "commons/pkg/core/sync.h"

namespace vantora::crypto {
namespace {

// Digests from the published SHA-256 examples (FIPS 180-2, appendix B) and
// of a million "a"s.
struct Sha256Case {
  std::string input;
  std::string hex;
};

const std::array<Sha256Case, 4>& Sha256Cases() {
  static const std::array<Sha256Case, 4> cases{{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  }};
  return cases;
}

TEST(Sha256Test, GivesThePublishedDigests) {
  for (const Sha256Case& c : Sha256Cases()) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input.size() << " bytes";
    const Sha256Digest digest = Sha256(c.input);
    EXPECT_EQ(
        HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
        c.hex);
  }
}

// Each thread keeps a context of its own: threads hashing different inputs
// at once must not see each other's state.
TEST(Sha256Test, ThreadsHashingAtOnceEachGetTheirOwnDigest) {
  std::atomic<int> wrong{0};
  {
    TaskGroup tasks;
    for (std::size_t t = 0; t < 8; ++t) {
      tasks.Go("hash", [&wrong, t] {
        const Sha256Case& c = Sha256Cases()[t % 3];
        for (int i = 0; i < 2000; ++i) {
          if (Sha256Hex(c.input) != c.hex) wrong.fetch_add(1);
        }
      });
    }
    tasks.Wait();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vantora::crypto
