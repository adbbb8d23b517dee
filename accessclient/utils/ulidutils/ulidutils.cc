/*
 * Converts ULIDs between 16 bytes and 26 characters of base-32 text, and builds them from a time
 * and entropy. Bytes 0 to 5 hold the milliseconds, highest byte first, and bytes 6 to 15 the
 * entropy. String and Parse walk the same 130-bit stream, whose first two bits are padding, so
 * their bit arithmetic must change together.
 */
#include "accessclient/utils/ulidutils/ulidutils.h"

#include <random>

#include "commons/pkg/core/format.h"

namespace vantora::accessclient::utils::ulidutils {
namespace {

// A character's position is its 5-bit value; I, L, O and U are absent.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 48) - 1;

int DecodeChar(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Letters easily misread as digits are accepted on input, so Parse followed by String may return
  // a different spelling.
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  const auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::uint64_t Ulid::Time() const {
  std::uint64_t t = 0;
  for (int i = 0; i < 6; ++i) t = (t << 8) | bytes[static_cast<std::size_t>(i)];
  return t;
}

std::string Ulid::String() const {
  // 130 bits of text for 128 bits of value: two leading zero bits.
  std::string out(26, '0');
  unsigned bit = 0;  // position in the 130-bit stream, most significant first
  for (std::size_t i = 0; i < 26; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 5; ++k, ++bit) {
      value <<= 1;
      if (bit >= 2) {
        // Stream bit 15 is value bit 13: byte 1, shifted right by 2.
        const unsigned b = bit - 2;
        value |= (bytes[b / 8] >> (7 - b % 8)) & 1;
      }
    }
    out[i] = kAlphabet[value];
  }
  return out;
}

Result<Ulid> FromParts(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& entropy) {
  if (unix_millis > kMaxTime) {
    return std::unexpected(Errorf("ulid: time %d does not fit 48 bits", unix_millis));
  }
  Ulid id;
  for (int i = 0; i < 6; ++i) {
    // Shifts run 40, 32, down to 0; this big-endian order is what makes the text sort by time.
    id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - i)));
  }
  for (std::size_t i = 0; i < 10; ++i) id.bytes[6 + i] = entropy[i];
  return id;
}

Result<Ulid> Parse(std::string_view text) {
  if (text.size() != 26) return std::unexpected(Errorf("ulid: bad length %d", text.size()));
  Ulid id;
  unsigned bit = 0;
  for (std::size_t i = 0; i < 26; ++i) {
    const int v = DecodeChar(text[i]);
    if (v < 0) return std::unexpected(Errorf("ulid: bad character %q", text.substr(i, 1)));
    // The first character holds the two padding bits and three value bits, so 7 is its largest
    // value.
    if (i == 0 && v > 7) return std::unexpected(Errorf("ulid: value overflows 128 bits"));
    for (int k = 4; k >= 0; --k, ++bit) {
      if (bit < 2) continue;
      const unsigned b = bit - 2;
      // Only sets bits, so id.bytes must start out zeroed.
      if ((v >> k) & 1) id.bytes[b / 8] |= static_cast<std::uint8_t>(1u << (7 - b % 8));
    }
  }
  return id;
}

Ulid NewAt(std::chrono::system_clock::time_point now) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(nanos));
  std::array<std::uint8_t, 10> entropy{};
  const std::uint64_t a = gen();
  const std::uint64_t b = gen();
  for (std::size_t i = 0; i < 8; ++i) entropy[i] = static_cast<std::uint8_t>(a >> (8 * i));
  entropy[8] = static_cast<std::uint8_t>(b);
  entropy[9] = static_cast<std::uint8_t>(b >> 8);
  // The mask keeps the time within kMaxTime, so FromParts cannot fail and the result can be
  // dereferenced unchecked.
  return *FromParts(static_cast<std::uint64_t>(millis) & kMaxTime, entropy);
}

Ulid New() { return NewAt(std::chrono::system_clock::now()); }

}  // namespace vantora::accessclient::utils::ulidutils
