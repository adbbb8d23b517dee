/*
 * Pins the encryption of configuration values, and the AES, key, encoding and UUID helpers beneath
 * it, to fixed texts and exact error messages. Stored vectors go through Decrypt with keys made
 * from byte ranges, which proves that texts written earlier still open, while round trips cover
 * the encrypting side, whose output changes from call to call. The failure tables also fix which
 * check reports first when a value is wrong in several ways. The keys are shared function-local
 * statics, so the tests can run in any order.
 */
#include "commons/pkg/crypto/encrypt.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/aes.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/crypto/uuid.h"

namespace vantora::crypto {
namespace {

// Test vectors were computed with an independent AES implementation (Python's
// `cryptography` package), itself checked against the published GCM test
// case 3 below.
std::string Range(int first, int count) {
  std::string s;
  // Range(100, 24) gives the bytes 100 to 123. The test keys are such runs, which makes them easy
  // to rebuild in another tool.
  for (int i = 0; i < count; ++i) s += static_cast<char>(first + i);
  return s;
}
// Bytes 0 to 15, a 128-bit key. Its first byte is NUL, so code that treated a key as a C string
// would see an empty one.
const SecretKeyPtr& Key16() {
  static const SecretKeyPtr key = NewSecretKey(Range(0, 16));
  return key;
}
// Bytes 100 to 123, a 192-bit key. It opens an older QV value below, yet EncryptFuncBySecretKey
// refuses it.
const SecretKeyPtr& Key24() {
  static const SecretKeyPtr key = NewSecretKey(Range(100, 24));
  return key;
}
// Bytes 32 to 63, a 256-bit key.
const SecretKeyPtr& Key32() {
  static const SecretKeyPtr key = NewSecretKey(Range(32, 32));
  return key;
}

// Dereferences the result unchecked, so pass it nothing but literals known to be valid hex.
std::string Hex(std::string_view s) { return *HexDecode(s); }

TEST(AesTest, GcmMatchesPublishedTestCase) {
  const std::string key = Hex("feffe9928665731c6d6a8f9467308308");
  const std::string nonce = Hex("cafebabefacedbaddecaf888");
  const std::string plain = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b391aafd255");
  // The 64 bytes of ciphertext come first and the 16-byte tag follows, so sealed text is 16 bytes
  // longer than the plain text.
  const std::string sealed = Hex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84"
      "aa051ba30b396a0aac973d58e091473f5985"
      "4d5c2af327cd64a62cf35abd2ba6fab4");
  EXPECT_EQ(*AesGcmSeal(key, nonce, plain), sealed);
  EXPECT_EQ(*AesGcmOpen(key, nonce, sealed), plain);
  std::string tampered = sealed;
  // One flipped bit in the ciphertext is enough: the tag no longer fits, and opening must give an
  // error, not altered plain text.
  tampered[3] ^= 1;
  EXPECT_EQ(AesGcmOpen(key, nonce, tampered).error().Message(),
            "cipher: message authentication failed");
}

TEST(SecretKeyTest, IdAndBitSize) {
  EXPECT_EQ(Key16()->Id(), "be45cb");
  EXPECT_EQ(Key32()->Id(), "72dbb7");
  // The cast to a reference throws std::bad_cast if the key does not implement HasBitSize, which
  // fails the test.
  EXPECT_EQ(dynamic_cast<const HasBitSize&>(*Key24()).BitSize(), 192);
  // Upper-case hex digits are accepted and give the same bytes as Key16.
  auto decoded = DecodeSecretKeyFromHex("00CF3BA3E3CC6CC2887CA4115725F521");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)->Value(), Key16()->Value());
  EXPECT_EQ(DecodeSecretKeyFromHex("0g").error().Message(), "invalid hex byte \"g\" at offset 1");
  EXPECT_EQ(DecodeSecretKeyFromHex("abc").error().Message(), "odd length hex string");
}

TEST(DecryptTest, EveryFormDecryptsItsVector) {
  struct Case {
    const char* name;
    SecretKeyPtr key;
    std::string value;
    std::string plain;
  };
  // In the current form the first 16 base64url characters of the data are the nonce: 12 bytes are
  // 96 bits, at 6 bits a character. The older forms are told apart by their markers, and the key
  // id in front, where there is one, must fit the key.
  const std::vector<Case> cases = {
      {"current 128", Key16(), "be45cb.aesgcm128.Dw4NDAsKCQgHBgUEUiSmLbsOTgcYujUsuRWFB0hmD6deQNU-",
       "p@ssw0rd"},
      {"current 256", Key32(),
       "72dbb7.aesgcm256.Dw4NDAsKCQgHBgUEdkO9AxviTL5DJ0UHrSyzrYzE2WxRzkX4bklhmGR1",
       "join-key-value"},
      {"QV master level", Key16(), "QV2fEAp9zmp96uXfxyYrHike8BWmAKdqUa5hseTG1Z1hDizbKv",
       "legacy one"},
      {"QV master level, 192-bit key", Key24(),
       "QV2fEAp9zmp96uXfxyYrHike8AhWrSu1FN4gEAkJRD9TK3LY4g", "twenty-four"},
      {"QV dot format", Key16(), "QV.2y6nh.AES128.2fEAp9zmp96uXfxyYrHike84MCYxVVs4gnGTiWVds66ndYSt",
       "dotted secret"},
      {"$aes256$", Key32(), "31c0e4$aes256$Dw4NDAsKCQgHBgUEb0-1A1jsTeY4DDpJ-Z_jPjZC5DaBlDMN",
       "scanned!"},
  };
  for (const auto& c : cases) {
    auto plain = Decrypt(c.value, c.key);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(plain.has_value()) << c.name << ": " << plain.error().Message();
    EXPECT_EQ(*plain, c.plain) << c.name;
  }
}

TEST(DecryptTest, Failures) {
  // Spelled out here and not taken from the header's constant, so a change in the wording that
  // Decrypt returns fails the test.
  const std::string not_encoded =
      "could not decode value (including legacy encodings), probably not encrypted";
  struct Case {
    const char* name;
    SecretKeyPtr key;
    std::string value;
    std::string message;
  };
  // Several rows fix the order of checks. "abc123.name.valu" fails on its key id although "name"
  // is no algorithm either, so the id is compared first. The aesgcm256 row holds a bare nonce, yet
  // the key size is what gets reported. "Dw4N" decodes to 3 bytes, fewer than the 12 of a nonce.
  const std::vector<Case> cases = {
      {"plain text", Key16(), "hello", not_encoded},
      {"empty text", Key16(), "", not_encoded},
      {"other key", Key32(), "be45cb.aesgcm128.Dw4NDAsKCQgHBgUEUiSmLbsOTgcYujUsuRWFB0hmD6deQNU-",
       "key-id does not match; provided: '72dbb7', used: 'be45cb'"},
      {"plain text shaped like the current form", Key16(), "abc123.name.valu",
       "key-id does not match; provided: 'be45cb', used: 'abc123'"},
      {"unregistered algorithm", Key16(), "be45cb.rot13.Dw4NDAsKCQgHBgUE",
       "encryption algorithm not supported: rot13"},
      {"128-bit key on an aesgcm256 value", Key16(), "be45cb.aesgcm256.Dw4NDAsKCQgHBgUE",
       "key bit size does not match expectation. expected: 256, got: 128"},
      {"data shorter than the nonce", Key16(), "be45cb.aesgcm128.Dw4N", "ciphertext too short"},
      {"tampered data", Key16(),
       "be45cb.aesgcm128.Dw4NDAsKCQgHBgUEUiSmLbsOTgcYujUsuRWFB0hmD6deQNU_",
       "cipher: message authentication failed"},
      // With padding the data is not base64url of the current form; no older
      // form matches either.
      {"padded data", Key16(), "be45cb.aesgcm128.Dw4NDAsKCQgHBgUE==", not_encoded},
      {"QV with characters outside base58", Key16(), "QV0OIl", not_encoded},
      {"QV dot format, other key", Key32(),
       "QV.2y6nh.AES128.2fEAp9zmp96uXfxyYrHike84MCYxVVs4gnGTiWVds66ndYSt",
       "could not decrypt legacy encrypted value; cause: key-id does not match; provided: '" +
           Base58Encode(Sha256Hex(Key32()->Value())).substr(0, 5) + "', used: '2y6nh'"},
      {"$aes256$, other key", Key16(),
       "31c0e4$aes256$Dw4NDAsKCQgHBgUEb0-1A1jsTeY4DDpJ-Z_jPjZC5DaBlDMN",
       "could not decrypt legacy encrypted value; cause: key-id does not match; provided: '" +
           Sha256Hex(HexEncode(Key16()->Value())).substr(0, 6) + "', used: '31c0e4'"},
      {"IV length zero", Key16(), "QV12VfUX",
       "could not decrypt legacy encrypted value; cause: could not decrypt: IV length is zero"},
      {"all NUL plain text", Key16(), "QV2fEAp9zmp96uXfxyYrHike87zwAEKTfmymUBL4AJSFVNiFpj",
       "could not decrypt legacy encrypted value; cause: could not decrypt: decrypted text holds "
       "nothing but NUL bytes"},
      {"ciphertext not whole blocks", Key16(),
       "QV" + Base58Encode(std::string(1, '\x10') + std::string(16, 'i') + "12345" + "xx"),
       "could not decrypt legacy encrypted value; cause: cipher is not a multiple of the block "
       "size"},
  };
  for (const auto& c : cases) {
    auto plain = Decrypt(c.value, c.key);
    ASSERT_FALSE(plain.has_value()) << c.name;
    EXPECT_EQ(plain.error().Message(), c.message) << c.name;
    // The kind must be set for the not-encoded cases and for no others. Callers take it as the
    // sign of a plain value, so a wrong key or damaged data carrying it would pass for plain text.
    EXPECT_EQ(plain.error().Is(kNotEncodedEncryption), c.message == not_encoded) << c.name;
  }
}

TEST(EncryptTest, RoundTripPicksAlgorithmByKeySize) {
  // The pair holds a const char* for the algorithm, hence the std::string(algo) below.
  for (const auto& [key, algo] : {std::pair{Key16(), "aesgcm128"}, {Key32(), "aesgcm256"}}) {
    auto encrypt = EncryptFuncBySecretKey(key);
    ASSERT_TRUE(encrypt.has_value());
    auto first = (*encrypt)("top secret");
    auto second = (*encrypt)("top secret");
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Equal plain texts must give different values, since each call needs a fresh nonce; GCM
    // breaks down when a nonce is repeated under one key.
    EXPECT_NE(*first, *second);
    // The 7 is the six-character key id and its dot; with nine characters of algorithm and the
    // last dot the prefix is 17 long, as in "be45cb.aesgcm128.".
    EXPECT_EQ(first->substr(0, 7 + std::string(algo).size() + 1), key->Id() + "." + algo + ".");
    EXPECT_EQ(*Decrypt(*first, key), "top secret");
    EXPECT_EQ(*Decrypt(*second, key), "top secret");
  }
  EXPECT_EQ(EncryptFuncBySecretKey(Key24()).error().Message(),
            "secret key has unsupported bit size: 192");
  // A null key is an ordinary error here, while Encrypt itself throws on it.
  EXPECT_EQ(EncryptFuncBySecretKey(nullptr).error().Message(),
            "provided secret key is unsupported");
  EXPECT_EQ(Encrypt("x", "aesgcm512", Key16()).error().Message(),
            "encryption algorithm not supported: aesgcm512");
  EXPECT_THROW((void)Encrypt("x", kAesGcm128, nullptr), Panic);
}

TEST(DecryptWithSecretKeyTest, EmptyValueNeverAsksForTheKey) {
  int calls = 0;
  const SecretKeyGetter failing = [&calls]() -> Result<SecretKeyPtr> {
    ++calls;
    return std::unexpected(Error("no key"));
  };
  EXPECT_EQ(*DecryptWithSecretKey("", failing), "");
  EXPECT_EQ(calls, 0);
  // The getter's error comes out unchanged. "x" is not encrypted at all, so the key is fetched
  // before the form of the value is judged.
  EXPECT_EQ(DecryptWithSecretKey("x", failing).error().Message(), "no key");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(
      *DecryptWithSecretKey("be45cb.aesgcm128.Dw4NDAsKCQgHBgUEUiSmLbsOTgcYujUsuRWFB0hmD6deQNU-",
                            [] { return Result<SecretKeyPtr>(Key16()); }),
      "p@ssw0rd");
}

TEST(EncodingTest, Base58AndBase64RoundTrip) {
  // Leading NUL bytes are the hard case for base58: the text is a number, which would lose them,
  // so each is written as a "1".
  const std::string bytes = std::string(2, '\0') + "\x01\xff\x10 hello";
  EXPECT_EQ(*Base58Decode(Base58Encode(bytes)), bytes);
  // The length is passed because a string built from the bare literal would stop at the first NUL.
  EXPECT_EQ(Base58Encode(std::string("\0\0", 2)), "11");
  EXPECT_EQ(Base58Encode("hello world"), "StV1DL6CwTryKyV");
  // 0xfb 0xff splits into the 6-bit values 62, 63 and 60. The first two are where the alphabets
  // differ: "-" and "_" here, "+" and "/" in the standard one.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlPaddedEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(*Base64UrlDecode("-_8"), "\xfb\xff");
  EXPECT_FALSE(Base64UrlDecode("-_8=").has_value());
  EXPECT_FALSE(Base64UrlPaddedDecode("-_8").has_value());
  EXPECT_EQ(Base64StdEncode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64StdEncode("https://a/b?c"), "aHR0cHM6Ly9hL2I/Yw==");
  EXPECT_EQ(*Base64StdDecode(Base64StdEncode(bytes)), bytes);
}

TEST(EncodingTest, Base64DecodersTakeTheirFormAndNameTheFirstIllegalByte) {
  using Decoder = Result<std::string> (*)(std::string_view);
  struct Case {
    Decoder decode;
    std::string_view in;
    std::string_view out;  // when it decodes
    int bad = -1;          // otherwise the offset named
  };
  // A lone "Q" carries 6 bits, less than a byte, so the offset named is the end of the input. The
  // decoders do not agree on offsets: for "QQ=A" the padded URL decoder names 2 and the standard
  // one 3. Line breaks are skipped by the standard decoder.
  const Case cases[] = {
      {Base64UrlDecode, "", ""},
      {Base64UrlDecode, "QQ", "A"},
      {Base64UrlDecode, "QUJD-_8", "ABC\xfb\xff"},
      {Base64UrlDecode, "Q", "", 1},
      {Base64UrlDecode, "QQ=", "", 2},
      {Base64UrlDecode, "QUJDQ+", "", 5},
      {Base64UrlPaddedDecode, "QQ==", "A"},
      {Base64UrlPaddedDecode, "QUI=", "AB"},
      {Base64UrlPaddedDecode, "QQ=", "", 3},
      {Base64UrlPaddedDecode, "Q===", "", 1},
      {Base64UrlPaddedDecode, "QQ=A", "", 2},
      {Base64StdDecode, "", ""},
      {Base64StdDecode, "QU\r\nI=", "AB"},
      {Base64StdDecode, "+/8=", "\xfb\xff"},
      {Base64StdDecode, "QQ==QQ==", "", 2},
      {Base64StdDecode, "QQ=A", "", 3},
      {Base64StdDecode, "Q===", "", 1},
      {Base64StdDecode, "QQ", "", 2},
      {Base64StdDecode, "-_8=", "", 0},
  };
  for (const Case& c : cases) {
    auto got = c.decode(c.in);
    if (c.bad < 0) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), Format("illegal base64 data at input byte %d", c.bad))
          << c.in;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they cycle
  // through none, two and one padding characters.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(*Base64UrlDecode(Base64UrlEncode(part)), part);
    EXPECT_EQ(*Base64UrlPaddedDecode(Base64UrlPaddedEncode(part)), part);
    EXPECT_EQ(*Base64StdDecode(Base64StdEncode(part)), part);
  }
}

TEST(UuidTest, IsRandomVersionFourInLowerCase) {
  // The fixed 4 is the version digit, and [89ab] is a digit whose top two bits are 10, the
  // variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = NewUuid();
  const std::string b = NewUuid();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vantora::crypto
