#include "commons/pkg/crypto/encoding.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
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

const std::array<int, 256>& Base64Table(std::string_view alphabet) {
  static const auto make = [](std::string_view letters) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < letters.size(); ++i) {
      t[static_cast<unsigned char>(letters[i])] = static_cast<int>(i);
    }
    return t;
  };
  static const std::array<int, 256> url = make(kBase64UrlAlphabet);
  static const std::array<int, 256> std_table = make(kBase64StdAlphabet);
  return alphabet == kBase64UrlAlphabet ? url : std_table;
}

// Bytes per EVP call: whole groups, well inside an int.
constexpr std::size_t kEncodeChunk = 3 << 20;
constexpr std::size_t kDecodeChunk = 4 << 20;

// Padded standard base64 through OpenSSL; the URL form swaps the two
// letters that differ and, unpadded, drops the "=".
std::string Base64Encode(std::string_view bytes, bool pad,
                         std::string_view alphabet = kBase64UrlAlphabet) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t off = 0; off < bytes.size(); off += kEncodeChunk) {
    const std::size_t len = std::min(kEncodeChunk, bytes.size() - off);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + off), static_cast<int>(len)));
  }
  out.resize(written);
  if (alphabet == kBase64UrlAlphabet) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// Decodes whole padded groups of the standard alphabet, checked beforehand,
// through OpenSSL; `pads` "=" at the end stand for no bytes.
std::string EvpDecode(std::string_view groups, std::size_t pads) {
  std::string out(groups.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t off = 0; off < groups.size(); off += kDecodeChunk) {
    const std::size_t len = std::min(kDecodeChunk, groups.size() - off);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(groups.data() + off),
                                  static_cast<int>(len));
    written += static_cast<std::size_t>(n < 0 ? 0 : n);
  }
  out.resize(written - std::min(pads, written));
  return out;
}

// Decodes base64url; with `padded` the text must be a whole number of
// 4-character groups, padded with "=", otherwise "=" is not allowed.
Result<std::string> Base64Decode(std::string_view text, bool padded) {
  const auto& table = Base64Table(kBase64UrlAlphabet);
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
  std::string groups(body);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (table[static_cast<unsigned char>(groups[i])] < 0) {
      return std::unexpected(Errorf(kInvalidArgument, "illegal base64 data at input byte %d", i));
    }
    if (groups[i] == '-') groups[i] = '+';
    if (groups[i] == '_') groups[i] = '/';
  }
  const std::size_t pads = (4 - groups.size() % 4) % 4;
  groups.append(pads, '=');
  return EvpDecode(groups, pads);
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

Sha256Digest Sha256(std::string_view bytes) {
  // A one-shot digest looks its algorithm up in OpenSSL's store on every
  // call, under a lock and a count that every hashing thread shares. The
  // algorithm is looked up once here, and each thread keeps a context of its
  // own, so threads that hash share nothing.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct FreeContext {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
  Sha256Digest digest{};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned int length = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    SHA256(data, bytes.size(), digest.data());
  }
  return digest;
}

std::string Sha256Hex(std::string_view bytes) {
  const Sha256Digest digest = Sha256(bytes);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Base64StdEncode(std::string_view bytes) {
  return Base64Encode(bytes, true, kBase64StdAlphabet);
}

Result<std::string> Base64StdDecode(std::string_view text) {
  const auto& table = Base64Table(kBase64StdAlphabet);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0)
    return std::unexpected(Errorf("illegal base64 data at input byte %d", clean.size()));
  // "=" only as the last one or two of the last group.
  std::size_t pads = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const bool pad_place = i + 4 >= clean.size() && i % 4 >= 2;
    if (clean[i] == '=' && pad_place) {
      ++pads;
      continue;
    }
    if (pads > 0 || table[static_cast<unsigned char>(clean[i])] < 0) {
      return std::unexpected(Errorf("illegal base64 data at input byte %d", i));
    }
  }
  return EvpDecode(clean, pads);
}

}  // namespace vantora::crypto
