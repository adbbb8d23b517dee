/*
 * Checks the escaper from two sides. The first test runs each preset over much the same awkward
 * inputs and compares whole results, so a change to a preset shows up there. The second starts
 * from default options and changes one at a time over a single text, which pins down what each
 * option does by itself. Expected values are raw string literals where the output is printable
 * ASCII, and ordinary literals where it holds DEL or bytes past ASCII.
 */
#include "commons/pkg/core/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora {
namespace {

struct EscapeCase {
  std::string text;
  std::string want;
};

// Runs each case through both entry points. The append form starts from "x", so that a version
// that cleared or overwrote what the string already held would fail.
void Check(const EscapeOptions& options, std::initializer_list<EscapeCase> cases,
           const char* form) {
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(EscapedText(c.text, options), c.want) << form << ": " << c.text;
    std::string appended = "x";
    AppendEscapedText(appended, c.text, options);
    EXPECT_EQ(appended, "x" + c.want) << form << ": " << c.text;
  }
}

// Each form over the same troublesome bytes: quotes, the backslash, the
// letter-form controls, other controls, DEL, HTML brackets, invalid UTF-8
// (a stray continuation byte, an overlong form, an encoded surrogate, a cut
// sequence), the line separators, a non-printing character and ones that
// print.
TEST(EscapeTest, Forms) {
  Check(kJsonString,
        {
            {"", R"("")"},
            {"plain text", R"("plain text")"},
            {"a\"b\\c", R"("a\"b\\c")"},
            {"\n\r\t", R"("\n\r\t")"},
            {std::string("\0\a\b\f\v\x1f", 6), R"("\u0000\u0007\u0008\u000c\u000b\u001f")"},
            {"\x7f", "\"\x7f\""},
            {"<a&b>", R"("\u003ca\u0026b\u003e")"},
            {"\x80|\xc0\xaf|\xed\xa0\x80|\xe2\x82",
             R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd")"},
            {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
            {"\xc2\x85 \xc3\xa9 \xf0\x9f\x98\x80", "\"\xc2\x85 \xc3\xa9 \xf0\x9f\x98\x80\""},
        },
        "json");
  Check(kGoQuoted,
        {
            {"", R"("")"},
            {"a\"b\\c", R"("a\"b\\c")"},
            {"\n\r\t", R"("\n\r\t")"},
            {std::string("\0\a\b\f\v\x1f", 6), R"("\x00\a\b\f\v\x1f")"},
            {"\x7f", R"("\x7f")"},
            {"<a&b>", R"("<a&b>")"},
            {"\x80|\xc0\xaf|\xed\xa0\x80|\xe2\x82", R"("\x80|\xc0\xaf|\xed\xa0\x80|\xe2\x82")"},
            {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
            {"\xc2\x85 \xc2\xad \xef\xbb\xbf \xee\x80\x80", R"("\u0085 \u00ad \ufeff \ue000")"},
            {"\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xf0\x9f\x98\x80\""},
        },
        "go");
  // Hex digits are upper case and NUL has its letter, but \a, \b, \f and \v do not. Bytes past
  // ASCII come out untouched, valid or not, U+2028 included.
  Check(kYamlDoubleQuoted,
        {
            {"", R"("")"},
            {"a\"b\\c", R"("a\"b\\c")"},
            {"\n\r\t", R"("\n\r\t")"},
            {std::string("\0\a\b\f\v\x1f", 6), R"("\0\x07\x08\x0C\x0B\x1F")"},
            {"\x7f", R"("\x7F")"},
            {"<a&b>", R"("<a&b>")"},
            {"\x80|\xc0\xaf|\xe2\x82", "\"\x80|\xc0\xaf|\xe2\x82\""},
            {"\xe2\x80\xa8 \xc3\xa9", "\"\xe2\x80\xa8 \xc3\xa9\""},
        },
        "yaml");
  // With `letters` off a newline becomes \x0a. The quote is left alone, as nothing encloses the
  // text, but the backslash is still doubled, so a literal \x0a in the input reads differently
  // from an escaped newline.
  Check(kLogText,
        {
            {"", ""},
            {"a\"b\\c", R"(a"b\\c)"},
            {"\n\r\t", R"(\x0a\x0d\x09)"},
            {std::string("\0\a\x1f", 3), R"(\x00\x07\x1f)"},
            {"\x7f", R"(\x7f)"},
            {"<a&b>", "<a&b>"},
            {"\x80|\xc0\xaf|\xe2\x82", R"(\x80|\xc0\xaf|\xe2\x82)"},
            {"\xe2\x80\xa8 \xc3\xa9", "\xe2\x80\xa8 \xc3\xa9"},
        },
        "log");
}

// Each option alone, over a base that escapes only what it must.
TEST(EscapeTest, EachOptionAlone) {
  // The length of 13 keeps the NUL in the middle: eight single bytes, then three for U+2028 and
  // two for U+0085.
  const std::string text = std::string("\"<\\\n\0\f\x7f\x80\xe2\x80\xa8\xc2\x85", 13);
  EscapeOptions base;  // quoted, \n \r \t, \u00xx, \ufffd, characters as they are
  EXPECT_EQ(EscapedText(text, base),
            "\"\\\"<\\\\\\n\\u0000\\u000c\x7f\\ufffd\xe2\x80\xa8\xc2\x85\"");

  struct Option {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*set)(EscapeOptions&);
    std::string want;
  };
  // One option can change several characters: the hex controls alter NUL, the form feed and DEL
  // together. The line separator option touches U+2028 alone, while the non-printable one also
  // takes U+0085.
  const Option options[] = {
      {"unquoted", [](EscapeOptions& o) { o.quote = false; },
       "\"<\\\\\\n\\u0000\\u000c\x7f\\ufffd\xe2\x80\xa8\xc2\x85"},
      {"html", [](EscapeOptions& o) { o.html = true; },
       "\"\\\"\\u003c\\\\\\n\\u0000\\u000c\x7f\\ufffd\xe2\x80\xa8\xc2\x85\""},
      {"no letters", [](EscapeOptions& o) { o.letters = false; },
       "\"\\\"<\\\\\\u000a\\u0000\\u000c\x7f\\ufffd\xe2\x80\xa8\xc2\x85\""},
      {"bell letters", [](EscapeOptions& o) { o.bell_letters = true; },
       "\"\\\"<\\\\\\n\\u0000\\f\x7f\\ufffd\xe2\x80\xa8\xc2\x85\""},
      {"nul letter", [](EscapeOptions& o) { o.nul_letter = true; },
       "\"\\\"<\\\\\\n\\0\\u000c\x7f\\ufffd\xe2\x80\xa8\xc2\x85\""},
      {"hex controls", [](EscapeOptions& o) { o.control = EscapeOptions::Control::kHex; },
       "\"\\\"<\\\\\\n\\x00\\x0c\\x7f\\ufffd\xe2\x80\xa8\xc2\x85\""},
      {"upper hex controls",
       [](EscapeOptions& o) { o.control = EscapeOptions::Control::kUpperHex; },
       "\"\\\"<\\\\\\n\\x00\\x0C\\x7F\\ufffd\xe2\x80\xa8\xc2\x85\""},
      {"hex invalid", [](EscapeOptions& o) { o.invalid = EscapeOptions::Invalid::kHex; },
       "\"\\\"<\\\\\\n\\u0000\\u000c\x7f\\x80\xe2\x80\xa8\xc2\x85\""},
      {"raw invalid", [](EscapeOptions& o) { o.invalid = EscapeOptions::Invalid::kRaw; },
       "\"\\\"<\\\\\\n\\u0000\\u000c\x7f\x80\xe2\x80\xa8\xc2\x85\""},
      {"line separators",
       [](EscapeOptions& o) { o.unicode = EscapeOptions::Unicode::kLineSeparators; },
       "\"\\\"<\\\\\\n\\u0000\\u000c\x7f\\ufffd\\u2028\xc2\x85\""},
      {"non-printable", [](EscapeOptions& o) { o.unicode = EscapeOptions::Unicode::kNonPrintable; },
       "\"\\\"<\\\\\\n\\u0000\\u000c\x7f\\ufffd\\u2028\\u0085\""},
  };
  for (const Option& option : options) {
    // Fresh options for each entry, so that settings do not add up.
    EscapeOptions o;
    option.set(o);
    EXPECT_EQ(EscapedText(text, o), option.want) << option.name;
  }
}

}  // namespace
}  // namespace vantora
