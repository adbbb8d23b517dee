/*
 * Pins down the loose conversions between configuration values and field types, including the
 * exact wording of the refusals. Decoded runs one value through DecodeValue and turns either the
 * result or the error into text, so that a single table can hold cases of different target types.
 * A case therefore fails both when a conversion changes and when a message does.
 */
#include "commons/pkg/sysenv/sysconfig/decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantora::sysconfig {
namespace {

using namespace std::chrono_literals;

template <typename T>
std::string Decoded(const Value& in) {
  // Value-initialised, so that a type without a constructor of its own starts at zero. The context
  // has no origins, which is why the expected messages name the key "k" but no source.
  T out{};
  auto st = DecodeValue(in, out, "k", DecodeContext());
  if (!st) return "error: " + st.error().Message();
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return Format("%v", out);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return FormatDuration(out);
  } else {
    return Format("%v", out);
  }
}

TEST(DecodeTest, WeakConversions) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The pairs sit close to the borders: 2.0 converts but 2.5 does not, the number 3 is true but
  // the text "yes" is refused, and "10" lacks the unit that "90s" has.
  const std::vector<Case> cases = {
      {Decoded<std::int64_t>(Value("9000")), "9000"},
      {Decoded<std::int64_t>(Value("-12")), "-12"},
      {Decoded<std::int64_t>(Value("")), "0"},
      {Decoded<std::int64_t>(Value(true)), "1"},
      {Decoded<std::int64_t>(Value(2.0)), "2"},
      {Decoded<std::int64_t>(Value(2.5)),
       "error: config key 'k': expected an integer, got float64 2.5"},
      {Decoded<std::int64_t>(Value("8o")),
       "error: config key 'k': cannot parse \"8o\" as an integer"},
      {Decoded<std::int64_t>(Value("+-1")),
       "error: config key 'k': cannot parse \"+-1\" as an integer"},
      {Decoded<bool>(Value("T")), "true"},
      {Decoded<bool>(Value("0")), "false"},
      {Decoded<bool>(Value(std::int64_t{3})), "true"},
      {Decoded<bool>(Value("yes")), "error: config key 'k': cannot parse \"yes\" as a boolean"},
      {Decoded<std::string>(Value(std::int64_t{8036})), "8036"},
      {Decoded<std::string>(Value(false)), "false"},
      {Decoded<std::string>(Value(0.5)), "0.5"},
      {Decoded<std::vector<std::string>>(Value("a, b ,c")), "[a b c]"},
      {Decoded<std::vector<std::string>>(Value("")), "[]"},
      {Decoded<std::vector<std::string>>(Value(std::int64_t{5})), "[5]"},
      {Decoded<std::vector<std::string>>(Value(Value::List{Value("x"), Value(1)})), "[x 1]"},
      {Decoded<std::chrono::nanoseconds>(Value("90s")), "1m30s"},
      {Decoded<std::chrono::nanoseconds>(Value("1h30m")), "1h30m0s"},
      {Decoded<std::chrono::nanoseconds>(Value("250ms")), "250ms"},
      {Decoded<std::chrono::nanoseconds>(Value("1.5s")), "1.5s"},
      {Decoded<std::chrono::nanoseconds>(Value("10")),
       "error: config key 'k': time: missing unit in duration \"10\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vantora::sysconfig
