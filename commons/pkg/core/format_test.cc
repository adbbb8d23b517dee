/*
 * Checks the formatter by comparing produced strings with the Go-style text expected for them.
 * Calls with literal formats have their verbs checked while compiling, then their arguments are
 * packed and written at run time. Deliberate mismatches go through RuntimeFormat, since a literal
 * one would stop the build. The last test follows an Error through Errorf and looks for its kind
 * and payload in the wrapper.
 */
#include "commons/pkg/core/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantora {
namespace {

using namespace std::chrono_literals;

struct Record {
  static constexpr std::string_view kTypeName = "pkg.Record";
  std::string name;
  int count;
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    // The flag set by %+v picks the form with field names: {"a", 2} gives {a 2} for %v and {name:a
    // count:2} for %+v. The text is appended directly, so a width in the spec has no effect here.
    out += spec.plus ? Format("{name:%s count:%d}", name, count) : Format("{%s %d}", name, count);
  }
};

// An interface whose implementations name their own type.
struct Shape {
  virtual ~Shape() = default;
  virtual std::string DynamicTypeName() const = 0;
  // Not virtual: a derived class inherits it, which is enough for FormatOne to take the record
  // branch.
  void FormatTo(std::string& out, const FormatSpec&) const { out += "shape"; }
};
struct Circle : Shape {
  std::string DynamicTypeName() const override { return "*geo.Circle"; }
};

TEST(FormatTest, VerbsRenderLikeGo) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Record rec{"a", 2};
  // Each row is formatted while the vector is built, and the result is an owned string, so
  // temporary arguments need to live only until then. Width and precision count code points: "äö"
  // is four bytes but two characters, so %5s adds three spaces.
  const std::vector<Case> cases = {
      {Format("%s|%v|%d", std::string("x"), 42, -7), "x|42|-7"},
      {Format("%q", std::string("a\"b\n\x01\xff")), R"("a\"b\n\x01\xff")"},
      {Format("%q", std::string("héllo\t")), R"("héllo\t")"},
      {Format("%t %v", true, false), "true false"},
      {Format("%.3f %.2f %f", 1.23456, 2.0, 0.5), "1.235 2.00 0.500000"},
      {Format("%v %v %v %v", 0.1, 1e6, 100000.0, 1.5e-7), "0.1 1e+06 100000 1.5e-07"},
      {Format("%v %g", 123456789.0, 2.5), "1.23456789e+08 2.5"},
      {Format("%T %T %T %T %T", 1, std::string(), 1.0, true, 5s),
       "int string float64 bool time.Duration"},
      {Format("%T", rec), "pkg.Record"},
      {Format("%T %v", static_cast<const Shape&>(Circle()), Circle()), "*geo.Circle shape"},
      {Format("%v %+v", rec, rec), "{a 2} {name:a count:2}"},
      {Format("100%% %d%%", 5), "100% 5%"},
      {Format("%5s|%-5s|%05d|%x|%X|%#x", std::string("ab"), std::string("ab"), 42, 255, 255, 255),
       "   ab|ab   |00042|ff|FF|0xff"},
      {Format("%5s|", std::string("äö")), "   äö|"},
      {Format("%.2s", std::string("äöü")), "äö"},
      {Format(RuntimeFormat("%d %s"), 1), "1 %!s(MISSING)"},
      {Format(RuntimeFormat("%d"), 1, std::string("x")), "1%!(EXTRA string=x)"},
      {Format(RuntimeFormat("%d"), true), "%!d(bool=true)"},
      {Format("%v %v", std::vector<int>{1, 2, 3}, std::vector<std::string>{}), "[1 2 3] []"},
      {Format("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Format("%v", std::unordered_map<std::string, int>{{"z", 26}, {"y", 25}}), "map[y:25 z:26]"},
      {Format("%v %v", std::optional<int>(), std::optional<int>(3)), "<nil> 3"},
      {Format("%v", nullptr), "<nil>"},
      {Format("%c", 65), "A"},
      {Format("%d", static_cast<std::int64_t>(-9223372036854775807LL - 1)), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, DurationsPrintLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},        {1ns, "1ns"},      {1100ns, "1.1µs"}, {850ms, "850ms"},
      {1500ms, "1.5s"},   {2min, "2m0s"},    {1h, "1h0m0s"},    {3723s + 500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"}, {2200us, "2.2ms"}, {10ms, "10ms"},    {24h, "24h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Format reaches the same text through FormatOne's duration branch, which converts to
    // nanoseconds first.
    EXPECT_EQ(Format("%v", c.d), c.want);
  }
  EXPECT_EQ(Format("%s", std::chrono::seconds(1)), "1s");
  // %d prints the nanosecond count, whatever the unit of the argument: 1500 ms is 1500 *
  // 1,000,000.
  EXPECT_EQ(Format("%d", 1500ms), "1500000000");
}

TEST(ErrorfTest, WrapKeepsCauseKindAndPayload) {
  const Error base = Error("disk full", kNotExist).WithPayload(507);
  const Error wrapped = Errorf("failed writing %q: %w", std::string("f.log"), base);
  EXPECT_EQ(wrapped.Message(), "failed writing \"f.log\": disk full");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "disk full");
  // Errorf was given no kind here, so kNotExist is found through the cause.
  EXPECT_TRUE(wrapped.Is(kNotExist));
  EXPECT_FALSE(wrapped.Is(kCanceled));
  ASSERT_NE(wrapped.As<int>(), nullptr);
  EXPECT_EQ(*wrapped.As<int>(), 507);

  // The wrapper now has a kind of its own, while kNotExist sits two causes down; both must be
  // found.
  const Error twice = Errorf(kCanceled, "outer: %w", wrapped);
  EXPECT_TRUE(twice.Is(kCanceled));
  EXPECT_TRUE(twice.Is(kNotExist));
  EXPECT_EQ(Format("%v|%s|%+v", twice, twice, twice),
            "outer: failed writing \"f.log\": disk full|outer: failed writing \"f.log\": disk "
            "full|outer: failed writing \"f.log\": disk full");

  // %v copies the message text but yields no cause, so the kind of base is not carried over.
  const Error plain = Errorf("no wrap %v", base);
  EXPECT_EQ(plain.Cause(), nullptr);
  EXPECT_FALSE(plain.Is(kNotExist));
  EXPECT_EQ(Format(RuntimeFormat("%w"), 3), "%!w(int=3)");
}

}  // namespace
}  // namespace vantora
