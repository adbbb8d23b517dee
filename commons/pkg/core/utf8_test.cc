#include "commons/pkg/core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantora {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesAndSaysWhichBytesAreNot) {
  struct Read {
    char32_t cp;
    std::size_t len;
    bool valid;
  };
  struct Case {
    std::string_view name, in;
    Read strict, shape;
  };
  const Case cases[] = {
      {"ASCII", "A", {0x41, 1, true}, {0x41, 1, true}},
      {"NUL", std::string_view("\0", 1), {0, 1, true}, {0, 1, true}},
      {"two bytes", "\xC3\xA9", {0xE9, 2, true}, {0xE9, 2, true}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC, 3, true}, {0x20AC, 3, true}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600, 4, true}, {0x1F600, 4, true}},
      {"last code point", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}, {0x10FFFF, 4, true}},
      {"overlong two", "\xC0\x80", {0xC0, 1, false}, {0xC0, 1, false}},
      {"overlong three", "\xE0\x81\xA1", {0xE0, 1, false}, {0x61, 3, true}},
      {"overlong four", "\xF0\x80\x80\x80", {0xF0, 1, false}, {0, 4, true}},
      {"surrogate", "\xED\xA0\x80", {0xED, 1, false}, {0xD800, 3, true}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {0xF4, 1, false}, {0x110000, 4, true}},
      {"lead past F4", "\xF5\x80\x80\x80", {0xF5, 1, false}, {0xF5, 1, false}},
      {"cut short two", "\xC3", {0xC3, 1, false}, {0xC3, 1, false}},
      {"cut short four", "\xF0\x9F\x98", {0xF0, 1, false}, {0xF0, 1, false}},
      {"no continuation", "\xC3(", {0xC3, 1, false}, {0xC3, 1, false}},
      {"stray continuation", "\x80", {0x80, 1, false}, {0x80, 1, false}},
      {"FF", "\xFF", {0xFF, 1, false}, {0xFF, 1, false}},
  };
  for (const Case& c : cases) {
    const Utf8Char strict = DecodeUtf8(c.in, 0);
    EXPECT_EQ(strict.cp, c.strict.cp) << c.name;
    EXPECT_EQ(strict.len, c.strict.len) << c.name;
    EXPECT_EQ(strict.valid, c.strict.valid) << c.name;
    const Utf8Char shape = DecodeUtf8(c.in, 0, Utf8Check::kShape);
    EXPECT_EQ(shape.cp, c.shape.cp) << c.name;
    EXPECT_EQ(shape.len, c.shape.len) << c.name;
    EXPECT_EQ(shape.valid, c.shape.valid) << c.name;
  }
  // A sequence is read where it starts, and cut short by the end of the text.
  EXPECT_EQ(DecodeUtf8("a\xC3\xA9", 1).cp, 0xE9u);
  EXPECT_FALSE(DecodeUtf8(std::string_view("\xC3\xA9", 1), 0).valid);
}

TEST(Utf8Test, EncodesInTheFewestBytes) {
  struct Case {
    char32_t cp;
    std::string_view out;
  };
  const Case cases[] = {
      {0, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},
      {0x110000, "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out.substr(1), c.out) << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace vantora
