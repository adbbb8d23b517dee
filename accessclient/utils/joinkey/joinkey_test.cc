/*
 * Checks the padding at block edges, the empty key, hex case and malformed hex, comparing key ids
 * with hashes computed separately.
 */
#include "accessclient/utils/joinkey/joinkey.h"

#include <gtest/gtest.h>

#include "commons/pkg/crypto/encoding.h"

namespace vantora::accessclient::utils::joinkey {
namespace {

TEST(HexDecodeAndPadTest, PadsToTheBlockButNeverAddsAWholeBlock) {
  struct Case {
    std::size_t bytes;
    std::size_t padded;
    char fill;
  };
  // The fill byte equals the number of bytes added: 33 needs 31 to reach 64, hence 0x1f. Full
  // blocks gain nothing, so their fill is unused.
  for (const Case& c : {Case{31, 32, 0x01}, Case{32, 32, 0}, Case{33, 64, 0x1f}, Case{64, 64, 0}}) {
    const std::string key(c.bytes, '\xab');
    auto padded = HexDecodeAndPad(crypto::HexEncode(key), 32);
    ASSERT_TRUE(padded) << c.bytes;
    ASSERT_EQ(padded->size(), c.padded) << c.bytes;
    EXPECT_EQ(padded->substr(0, c.bytes), key);
    EXPECT_EQ(padded->substr(c.bytes), std::string(c.padded - c.bytes, c.fill)) << c.bytes;
  }
}

TEST(HexDecodeAndPadTest, EmptyKeyIsOneBlockOfThirtyTwos) {
  // Empty input is valid and becomes 32 bytes of value 0x20, which is 32.
  auto padded = HexDecodeAndPad("", 32);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, std::string(32, '\x20'));
  auto id = GetKeyId("");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, crypto::Sha256Hex("").substr(0, 6));
}

TEST(HexDecodeAndPadTest, CaseOfTheHexDigitsDoesNotMatter) {
  EXPECT_EQ(HexDecodeAndPad("ABCDEF01", 32).value(), HexDecodeAndPad("abcdef01", 32).value());
  EXPECT_EQ(GetKeyId("ABCDEF01").value(), GetKeyId("abcdef01").value());
  // The id hashes the four decoded bytes, not the eight characters.
  EXPECT_EQ(GetKeyId("abcdef01").value(), crypto::Sha256Hex("\xab\xcd\xef\x01").substr(0, 6));
}

TEST(HexDecodeAndPadTest, RefusesTextThatIsNotHex) {
  // An odd number of digits is refused, as are letters outside the hex range.
  EXPECT_FALSE(HexDecodeAndPad("abc", 32));
  EXPECT_FALSE(HexDecodeAndPad("zz", 32));
  EXPECT_FALSE(GetKeyId("0g"));
}

}  // namespace
}  // namespace vantora::accessclient::utils::joinkey
