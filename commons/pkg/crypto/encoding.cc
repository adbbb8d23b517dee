#include "commons/pkg/crypto/encoding.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::crypto {
namespace {

constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64StdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

Error InvalidHexByte(char c, std::size_t pos) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) {
    return Errorf(kInvalidArgument, "invalid hex byte %q at offset %d", std::string(1, c), pos);
  }
  return Errorf(kInvalidArgument, "invalid hex byte 0x%02x at offset %d", static_cast<unsigned>(b),
                pos);
}

const std::array<int, 256>& Base64UrlTable() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kBase64UrlAlphabet.size(); ++i) {
      t[static_cast<unsigned char>(kBase64UrlAlphabet[i])] = static_cast<int>(i);
    }
    return t;
  }();
  return table;
}

std::string Base64Encode(std::string_view bytes, bool pad,
                         std::string_view alphabet = kBase64UrlAlphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Decodes base64url; with `padded` the text must be a whole number of
// 4-character groups, padded with "=", otherwise "=" is not allowed.
Result<std::string> Base64Decode(std::string_view text, bool padded) {
  const auto& table = Base64UrlTable();
  std::string_view body = text;
  if (padded) {
    if (text.size() % 4 != 0) {
      return std::unexpected(
          Errorf(kInvalidArgument, "illegal base64 data at input byte %d", text.size()));
    }
    std::size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') ++pads;
    body = body.substr(0, body.size() - pads);
  }
  if (body.size() % 4 == 1) {
    return std::unexpected(
        Errorf(kInvalidArgument, "illegal base64 data at input byte %d", body.size()));
  }
  std::string out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const int v = table[static_cast<unsigned char>(body[i])];
    if (v < 0)
      return std::unexpected(Errorf(kInvalidArgument, "illegal base64 data at input byte %d", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = strutil::UnhexDigit(text[i]);
    if (hi < 0) return std::unexpected(InvalidHexByte(text[i], i));
    const int lo = strutil::UnhexDigit(text[i + 1]);
    if (lo < 0) return std::unexpected(InvalidHexByte(text[i + 1], i + 1));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (i < text.size()) {
    if (strutil::UnhexDigit(text[i]) < 0) return std::unexpected(InvalidHexByte(text[i], i));
    return std::unexpected(Error("odd length hex string", kInvalidArgument));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) { return Base64Encode(bytes, false); }
Result<std::string> Base64UrlDecode(std::string_view text) { return Base64Decode(text, false); }
std::string Base64UrlPaddedEncode(std::string_view bytes) { return Base64Encode(bytes, true); }
Result<std::string> Base64UrlPaddedDecode(std::string_view text) {
  return Base64Decode(text, true);
}

std::string Base58Encode(std::string_view bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') ++zeros;
  // Base-58 digits, least significant first.
  std::vector<int> digits;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = static_cast<unsigned char>(bytes[i]);
    for (int& d : digits) {
      carry += d << 8;
      d = carry % 58;
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58Alphabet[*it];
  return out;
}

Result<std::string> Base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<int> bytes;
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto pos = kBase58Alphabet.find(text[i]);
    if (pos == std::string_view::npos) {
      return std::unexpected(Errorf(kInvalidArgument, "invalid base58 character %q at offset %d",
                                    std::string(1, text[i]), i));
    }
    int carry = static_cast<int>(pos);
    for (int& b : bytes) {
      carry += b * 58;
      b = carry & 0xFF;
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(carry & 0xFF);
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += static_cast<char>(*it);
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string Base64StdEncode(std::string_view bytes) {
  return Base64Encode(bytes, true, kBase64StdAlphabet);
}

Result<std::string> Base64StdDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0)
    return std::unexpected(Errorf("illegal base64 data at input byte %d", clean.size()));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::unexpected(Errorf("illegal base64 data at input byte %d", i + k));
      v[k] = value(c);
      if (v[k] < 0) return std::unexpected(Errorf("illegal base64 data at input byte %d", i + k));
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace vantora::crypto
