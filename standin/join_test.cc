/*
 * Checks the join rules from both sides: fixed tokens made outside this code must be accepted, and
 * tokens signed here with one thing changed must be refused with the right error kind. Key derives
 * the key, GoodClaims supplies an acceptable claim set and Sign turns claims into a token, which
 * VerifyJoinToken then judges at a time the test chooses. The real clock is not read, so the fixed
 * tokens do not age. Further tests cover padding, key ids and service ids, including the one the
 * README's example leads to.
 */
#include "standin/join.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/testing/build_paths.h"

namespace vantora::standin {
namespace {

// Tokens made with Python's hmac and hashlib from the join key below, by the
// wire rules of the join (key padded to 32 bytes, key id in the header, the
// SHA-256 of the key text as "kid" claim, times in milliseconds).
constexpr std::string_view kJoinKey =
    "2ab4b7cc0f0e3b6a7c6bd1c1a9f2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4";
// The time base of the tests: the fixed tokens are checked one second after it, and GoodClaims and
// the refusal cases count from it.
constexpr std::int64_t kIssuedAt = 1765870000000;
constexpr std::string_view kServiceJoin =
    "eyJhbGciOiJIUzI1NiIsImtpZCI6IjE1MjI0ZiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3NjU4NzAxODAwMDAsImp0aSI6Im5vZGUtMSIsImlhdCI6MTc2NTg3MDAwMDAwMCwiaXNzIjoibm9kZS0x"
    "Iiwibm9kZV9pZCI6Im5vZGUtMSIsInNlcnZpY2VfaWQiOiJrcXZ0QGFiY18xIiwia2lkIjoiZDg5ODc0OTE2ZjdjYjVh"
    "MGY4NThhODE1YWM5NmE4NTg3ZTkzYWQ3ZTk0NDFhMWY1ZTRmZDJiNWZmNmNlNTE4YiJ9."
    "DNY7DV5LW0Ab3RQsUeOJZooYsEIOvjGK2biXcmzg3MY";
constexpr std::string_view kAdminTokenJoin =
    "eyJhbGciOiJIUzI1NiIsImtpZCI6IjE1MjI0ZiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3NjU4NzAxODAwMDAsImlhdCI6MTc2NTg3MDAwMDAwMCwibm9kZV9pZCI6ImdlbmVyYXRlLWFkbWluLXRv"
    "a2VuIiwic2VydmljZV9pZCI6ImtxdnRAMDAwMCIsImtpZCI6ImQ4OTg3NDkxNmY3Y2I1YTBmODU4YTgxNWFjOTZhODU4"
    "N2U5M2FkN2U5NDQxYTFmNWU0ZmQyYjVmZjZjZTUxOGIiLCJza2lwX25vZGVfcmVnaXN0cmF0aW9uIjp0cnVlfQ."
    "d-rnVKKlHRtlnIg1HH4twBPjV89ObnGu8-wOSrpgxqk";
// The same join with the key text in upper case (so another "kid" claim).
constexpr std::string_view kUpperCaseKeyJoin =
    "eyJhbGciOiJIUzI1NiIsImtpZCI6IjE1MjI0ZiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3NjU4NzAxODAwMDAsImp0aSI6Im5vZGUtMSIsImlhdCI6MTc2NTg3MDAwMDAwMCwiaXNzIjoibm9kZS0x"
    "Iiwibm9kZV9pZCI6Im5vZGUtMSIsInNlcnZpY2VfaWQiOiJrcXZ0QGFiY18xIiwia2lkIjoiOWY3NmUxNzc5ZTkyOTc0"
    "OTI5MDA3MmI0ODQ5NWQ4ODgwNGU4OGY1YjAxN2EzMzI3OTM2ZWI3ZWI0NTQyMTVjMCJ9."
    "iUbTNU7PTZx6qmWA8FmzmJMlSjnk9DSWdMRWrDdz180";
// Our key id in the header, but signed with another key.
constexpr std::string_view kForeignSignature =
    "eyJhbGciOiJIUzI1NiIsImtpZCI6IjE1MjI0ZiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3NjU4NzAxODAwMDAsImp0aSI6Im5vZGUtMSIsImlhdCI6MTc2NTg3MDAwMDAwMCwiaXNzIjoibm9kZS0x"
    "Iiwibm9kZV9pZCI6Im5vZGUtMSIsInNlcnZpY2VfaWQiOiJrcXZ0QGFiY18xIiwia2lkIjoiZDg5ODc0OTE2ZjdjYjVh"
    "MGY4NThhODE1YWM5NmE4NTg3ZTkzYWQ3ZTk0NDFhMWY1ZTRmZDJiNWZmNmNlNTE4YiJ9."
    "_A2nMstsfnTXWvRPSXp-_hRdazPhWCkOw6aQUQIl-xE";
// A 31-byte key, which the padding completes with one byte 0x01.
constexpr std::string_view kShortKeyJoin =
    "eyJhbGciOiJIUzI1NiIsImtpZCI6ImE0N2EzYiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3NjU4NzAxODAwMDAsImp0aSI6Im5vZGUtMSIsImlhdCI6MTc2NTg3MDAwMDAwMCwiaXNzIjoibm9kZS0x"
    "Iiwibm9kZV9pZCI6Im5vZGUtMSIsInNlcnZpY2VfaWQiOiJrcXZ0QGFiY18xIiwia2lkIjoiZjUwNjg5OGNjN2MyZTA5"
    "MmY5ZWI5ZmFkYWU3YmE1MDM4M2Y1YjQ2YTJhNGZlNTU5N2RiYjU1M2E3ODk4MTI2OCJ9."
    "LnVvLVGl5i8Jg_D_lyqhvgc1fZkBXcoJSxA6LtDc0yk";

// Derives a key that the test expects to be valid. EXPECT_TRUE only records a failure and carries
// on to the dereference, so texts that should fail go to DeriveJoinKey directly.
JoinKey Key(std::string_view text = kJoinKey) {
  auto key = DeriveJoinKey(text);
  EXPECT_TRUE(key.has_value());
  return *key;
}

TEST(JoinKeyTest, PadsToTheBlockButLeavesWholeBlocksAlone) {
  struct Case {
    std::size_t in;
    std::size_t out;
    char fill;
  };
  // The fill byte equals the number of bytes added: 33 bytes grow to 64 with 31 bytes of 0x1f, and
  // an empty input gains 32 bytes of 0x20.
  for (Case c : {Case{31, 32, 0x01}, Case{32, 32, 0}, Case{33, 64, 0x1f}, Case{64, 64, 0},
                 Case{0, 32, 0x20}}) {
    SCOPED_TRACE(c.in);
    const std::string padded = PadJoinKey(std::string(c.in, 'k'));
    ASSERT_EQ(padded.size(), c.out);
    // For whole blocks, in equals out and the loop does not run, so the fill of 0 in those cases
    // is never compared.
    for (std::size_t i = c.in; i < c.out; ++i) EXPECT_EQ(padded[i], c.fill);
  }
}

TEST(JoinKeyTest, KeyIdIsTheDigestOfTheDecodedBytesWhateverTheCase) {
  EXPECT_EQ(Key().key_id, "15224f");
  // Both texts have 62 digits and decode to the same 31 bytes, so their ids agree although the
  // texts differ in case.
  EXPECT_EQ(Key("AA" + std::string(60, 'a')).key_id, Key(std::string(62, 'a')).key_id);
  EXPECT_EQ(Key(std::string(62, 'a')).key_id, "a47a3b");
  EXPECT_EQ(Key("").key_id, "e3b0c4");
  // One text has an odd number of digits and the other has characters that are not hex digits;
  // either one stops the derivation.
  EXPECT_FALSE(DeriveJoinKey("abc").has_value());
  EXPECT_FALSE(DeriveJoinKey("zz").has_value());
}

TEST(JoinTokenTest, AcceptsJoinsSignedByTheRulesOfTheWire) {
  struct Case {
    std::string name;
    std::string key;
    std::string_view token;
    std::string service_id;
    std::string node_id;
    bool skip;
  };
  // The upper-case row is checked with the key configured in lower case, so it passes only because
  // VerifyJoinToken also tries the digest of the upper-cased text. The 31-byte row passes only if
  // the padding matches the signer's.
  const Case cases[] = {
      {"service join", std::string(kJoinKey), kServiceJoin, "kqvt@abc_1", "node-1", false},
      {"admin-token join", std::string(kJoinKey), kAdminTokenJoin, "kqvt@0000",
       "generate-admin-token", true},
      {"key text in upper case", std::string(kJoinKey), kUpperCaseKeyJoin, "kqvt@abc_1", "node-1",
       false},
      {"31-byte key", std::string(62, 'a'), kShortKeyJoin, "kqvt@abc_1", "node-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = VerifyJoinToken(c.token, Key(c.key), kIssuedAt + 1000);
    // ASSERT leaves the whole test here, which keeps the lines below from reading claims that do
    // not exist; the remaining rows are then not run.
    ASSERT_TRUE(claims.has_value()) << claims.error().Message();
    EXPECT_EQ(claims->service_id, c.service_id);
    EXPECT_EQ(claims->node_id, c.node_id);
    EXPECT_EQ(claims->skip_node_registration, c.skip);
  }
}

// Signs claims the way a joining service does, to vary one thing at a time.
std::string Sign(nlohmann::ordered_json claims, std::string_view alg = "HS256",
                 std::string_view key_text = kJoinKey) {
  JoinKey key = Key(key_text);
  nlohmann::ordered_json header;
  header["alg"] = "HS256";
  header["kid"] = key.key_id;
  header["typ"] = "JWT";
  auto algorithm = crypto::ParseJwsAlgorithm(alg).value();
  return crypto::SignHmac(algorithm, header, claims, key.signing_key).value();
}

// Claims that pass each check at kIssuedAt + 1000. Their life is exactly the 180000 ms allowed, so
// a single millisecond more is refused.
nlohmann::ordered_json GoodClaims() {
  nlohmann::ordered_json c;
  c["exp"] = kIssuedAt + 180000;
  c["jti"] = "n1";
  c["iat"] = kIssuedAt;
  c["iss"] = "n1";
  c["node_id"] = "n1";
  c["service_id"] = "kqvt@i1";
  c["kid"] = crypto::Sha256Hex(kJoinKey);
  return c;
}

TEST(JoinTokenTest, RefusesWhatTheWireRulesDoNotAllow) {
  struct Case {
    std::string name;
    std::string token;
    std::int64_t now;
    const ErrorKind* kind;
  };
  // Returns the good claims with one of them replaced, or removed when the value is null. Each
  // call starts from a fresh copy, so changes do not carry over between rows.
  auto with = [](const char* name, nlohmann::ordered_json value) {
    auto c = GoodClaims();
    if (value.is_null()) {
      c.erase(name);
    } else {
      c[name] = value;
    }
    return c;
  };
  const std::int64_t now = kIssuedAt + 1000;
  // Several rows sit right at a limit. "expired" checks at exactly iat + 180000, the value of
  // "exp", which no longer counts as live. "issued in the future" sets the clock 60001 ms before
  // "iat", one more than the allowance. "times in seconds" gives an "exp" of 1765870180, far below
  // the clock in milliseconds, and so counts as expired. The last two rows expect the other error
  // kind, because they must fail while the token is being parsed.
  const Case cases[] = {
      {"signed by another key", std::string(kForeignSignature), now, &kJoinRefused},
      {"expired", Sign(GoodClaims()), kIssuedAt + 180000, &kJoinRefused},
      {"times in seconds", Sign(with("exp", kIssuedAt / 1000 + 180)), now, &kJoinRefused},
      {"lives longer than three minutes", Sign(with("exp", kIssuedAt + 180001)), now,
       &kJoinRefused},
      {"issued in the future", Sign(GoodClaims()), kIssuedAt - kJoinClockSkewMillis - 1,
       &kJoinRefused},
      {"no iat", Sign(with("iat", nullptr)), now, &kJoinRefused},
      {"kid claim of another key", Sign(with("kid", crypto::Sha256Hex("00"))), now, &kJoinRefused},
      {"no kid claim", Sign(with("kid", nullptr)), now, &kJoinRefused},
      {"service id without instance", Sign(with("service_id", "kqvt@")), now, &kJoinRefused},
      {"service id with two @", Sign(with("service_id", "kqvt@a@b")), now, &kJoinRefused},
      {"no node id", Sign(with("node_id", nullptr)), now, &kJoinRefused},
      {"HS512", Sign(GoodClaims(), "HS512"), now, &kJoinRefused},
      {"not a token", "join me", now, &kBadJoinRequest},
      {"alg none",
       crypto::Base64UrlEncode(R"({"alg":"none"})") + "." +
           crypto::Base64UrlEncode(GoodClaims().dump()) + ".",
       now, &kBadJoinRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = VerifyJoinToken(c.token, Key(), c.now);
    ASSERT_FALSE(claims.has_value());
    // Compares the kind and not the message, so a row does not show which of the checks refused
    // the token.
    EXPECT_TRUE(claims.error().Is(*c.kind)) << claims.error().Message();
  }
  // The unchanged claims must pass at the same time and under the same key; otherwise the rows
  // above could be refused for a reason they all share.
  ASSERT_TRUE(VerifyJoinToken(Sign(GoodClaims()), Key(), now).has_value());
}

TEST(ServiceIdTest, TakesTypeAndInstanceOfTheAllowedCharacters) {
  for (std::string_view good : {"kqvt@0000", "kqvt@01hx9", "a_b-c@X_9"}) {
    EXPECT_TRUE(IsServiceId(good)) << good;
  }
  // Covers an empty text, a missing "@", an empty part on either side, a second "@", and a dot,
  // space or line break within a part.
  for (std::string_view bad : {"", "kqvt", "@x", "x@", "a@b@c", "kqvt@0.1", "kq vt@1", "k@1\n"}) {
    EXPECT_FALSE(IsServiceId(bad)) << bad;
  }
}

// The README's manual start: the service id the service forms from the
// example's parent (type, "@", parent, "_", milliseconds) is one the
// stand-in takes.
TEST(ServiceIdTest, TheReadmeExampleJoins) {
  // Reads the README from the source tree when the test runs, so that tree must be present, and
  // rewording the example there can fail this test.
  std::ifstream readme(std::string(vantora::testing::kSourceDir) + "/standin/README.md");
  ASSERT_TRUE(readme);
  // The empty braces make a default iterator, which marks the end of the stream, so the whole file
  // is read.
  const std::string text((std::istreambuf_iterator<char>(readme)), {});
  std::smatch m;
  // The match keeps iterators into the text, so the text has to stay alive and unchanged until
  // m[1] has been used. The captured value ends at the first white space.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(KQ_VANTORA_PARENT_SERVICE=(\S+))")));
  // A parent of "abc" would give "kqvt@abc_1765870000000"; a parent containing a dot or an "@"
  // would fail.
  EXPECT_TRUE(IsServiceId("kqvt@" + m[1].str() + "_1765870000000")) << m[1];
}

}  // namespace
}  // namespace vantora::standin
