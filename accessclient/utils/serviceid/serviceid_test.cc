/*
 * Covers three small helpers together: service id parsing, ULID encoding and decoding, and cache
 * repository keys. Refusals of service ids are compared by full message, so a changed wording
 * fails here. The ULID tests use fixed times and entropy wherever an exact text is expected.
 */
#include "accessclient/utils/serviceid/serviceid.h"

#include <gtest/gtest.h>

#include "accessclient/utils/repokey/repokey.h"
#include "accessclient/utils/ulidutils/ulidutils.h"

namespace vantora::accessclient::utils::serviceid {
namespace {

TEST(ServiceIdTest, ParsesAndRefuses) {
  auto id = serviceid::Parse("kqvt@01hx9").value();
  EXPECT_EQ(id.service_type, "kqvt");
  EXPECT_EQ(id.instance_id, "01hx9");
  struct Case {
    std::string text;
    std::string error;
  };
  // The rows go from a wrong number of "@" to an empty half and then to a forbidden character,
  // each reaching a different check or input of Parse.
  const Case cases[] = {
      {"a@b@c", "invalid service id format: 'a@b@c'"},
      {"ab", "invalid service id format: 'ab'"},
      {"@x", "invalid service type: ''"},
      {"x@", "invalid service instance id: ''"},
      {"x@a.b", "invalid service instance id: 'a.b'"},
      {"x@a b", "invalid service instance id: 'a b'"},
      {"x@ab\n", "invalid service instance id: 'ab\n'"},
  };
  for (const Case& c : cases) EXPECT_EQ(serviceid::Parse(c.text).error().Message(), c.error);
}

// Vectors of the published ULID description: the timestamp 1469918176385
// encodes as 01ARYZ6S41, the largest value as 7ZZZZZZZZZZZZZZZZZZZZZZZZZ.
TEST(UlidTest, EncodesThePublishedVectors) {
  std::array<std::uint8_t, 10> zero{};
  EXPECT_EQ(ulidutils::FromParts(0, zero)->String(), "00000000000000000000000000");
  // Just the first ten characters are compared, as they carry the time; the other sixteen carry
  // the entropy.
  EXPECT_TRUE(ulidutils::FromParts(1469918176385, zero)->String().starts_with("01ARYZ6S41"));
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(ulidutils::FromParts((std::uint64_t{1} << 48) - 1, ones)->String(),
            "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // One past the largest 48-bit time, which must be refused rather than wrapped to 0.
  EXPECT_FALSE(ulidutils::FromParts(std::uint64_t{1} << 48, zero));

  auto parsed = ulidutils::Parse("01ARZ3NDEKTSV4RRFFQ69G5FAV").value();
  EXPECT_EQ(parsed.String(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(parsed.Time(), 1469922850259u);
  // Lower case decodes to the same value, though String always writes upper case.
  EXPECT_EQ(ulidutils::Parse("01arz3ndektsv4rrffq69g5fav").value(), parsed);
  // A leading 8 needs a fourth bit where the 128-bit value has room for three.
  EXPECT_FALSE(ulidutils::Parse("81ARZ3NDEKTSV4RRFFQ69G5FAV"));
  // One character short, at 25.
  EXPECT_FALSE(ulidutils::Parse("01ARZ3NDEKTSV4RRFFQ69G5FA"));
  // "U" is not in the alphabet and, unlike I, L and O, stands for no digit.
  EXPECT_FALSE(ulidutils::Parse("01ARZ3NDEKTSV4RRFFQ69G5FAU"));
}

TEST(UlidTest, NewSortsByTime) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
  const auto a = ulidutils::NewAt(t0);
  const auto b = ulidutils::NewAt(t0 + std::chrono::milliseconds(1));
  EXPECT_EQ(a.String().size(), 26u);
  // The time fills the leading characters, so a later millisecond sorts higher whatever the
  // entropy is.
  EXPECT_LT(a.String(), b.String());
  EXPECT_EQ(a.Time(), 1700000000000u);
  EXPECT_EQ(ulidutils::NewAt(t0), a);  // same reading, same ULID
  EXPECT_EQ(ulidutils::New().String().size(), 26u);
}

TEST(RepoKeyTest, CacheTwins) {
  EXPECT_TRUE(repokey::IsRemoteCacheRepo("libs-cache"));
  EXPECT_FALSE(repokey::IsRemoteCacheRepo("libs"));
  EXPECT_EQ(repokey::RemoteRepoKey("libs-cache"), "libs");
  EXPECT_EQ(repokey::RemoteCacheRepoKey("libs"), "libs-cache");
}

}  // namespace
}  // namespace vantora::accessclient::utils::serviceid
