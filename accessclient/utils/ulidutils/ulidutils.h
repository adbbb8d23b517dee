// ULIDs: a 48-bit Unix time in milliseconds and 80 random bits, written as
// 26 characters of Crockford's base 32, so that their text sorts by time.
// The random part is not fit for secrets: ULIDs here only name throwaway
// keys.
#ifndef VANTORA_ACCESSCLIENT_UTILS_ULIDUTILS_ULIDUTILS_H_
#define VANTORA_ACCESSCLIENT_UTILS_ULIDUTILS_ULIDUTILS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::accessclient::utils::ulidutils {

struct Ulid {
  std::array<std::uint8_t, 16> bytes{};

  std::uint64_t Time() const;
  std::string String() const;
  bool operator==(const Ulid&) const = default;
};

// A ULID of the current time.
Ulid New();
// A ULID of the given time, its random part from a generator seeded with the
// time in nanoseconds (so the same reading gives the same ULID).
Ulid NewAt(std::chrono::system_clock::time_point now);
// A ULID of the given parts; the time must fit 48 bits.
Result<Ulid> FromParts(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& entropy);
// The text back into a ULID: 26 characters of Crockford's base 32 (either
// case; I, L and O read as 1, 1 and 0) whose first is at most "7".
Result<Ulid> Parse(std::string_view text);

}  // namespace vantora::accessclient::utils::ulidutils

#endif  // VANTORA_ACCESSCLIENT_UTILS_ULIDUTILS_ULIDUTILS_H_
