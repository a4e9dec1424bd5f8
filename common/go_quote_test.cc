// Go-style quoting: escapes, invalid UTF-8, non-printable and printable characters.
#include "common/go_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(GoQuoted, EscapesLikeStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/query", R"("/query")"},
      {"/q?id=7&x=%41", R"("/q?id=7&x=%41")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/a\nb\tc\r", R"("/a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("/\0x", 3), R"("/\x00x")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"/\x7f", R"("/\x7f")"},
      {"~ ", R"("~ ")"},
      // Bytes that are not valid UTF-8, one \xNN each.
      {"/\xff", R"("/\xff")"},
      {"\x80", R"("\x80")"},
      {"/\xc0\xaf", R"("/\xc0\xaf")"},                // overlong "/"
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},          // overlong NUL
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},        // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // cut short
      {"\xe4\xb8\x61", R"("\xe4\xb8a")"},
      // Valid sequences around invalid bytes keep their form.
      {"\xe4\xb8\xad\xff\xe6\x96\x87", "\"\xe4\xb8\xad\\xff\xe6\x96\x87\""},
      // Printable non-ASCII as is: CJK, accented letters, emoji, the valid U+FFFD.
      {"/\xe4\xb8\xad\xe6\x96\x87", "\"/\xe4\xb8\xad\xe6\x96\x87\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\xa1", "\"\xc2\xa1\""},
      // Non-printable characters: C1 controls, separators, format, private use.
      {"/\xc2\x85", R"("/\u0085")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"/\xe2\x80\xa8", R"("/\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"/\xf3\xb0\x80\x80", R"("/\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuoted(c.in), c.want) << c.want;
}

TEST(AppendGoQuoted, AppendsAfterWhatIsThere) {
  std::string out = "parsing ";
  AppendGoQuoted(out, "a\"b");
  AppendGoQuoted(out, "");
  EXPECT_EQ(out, R"(parsing "a\"b""")");
}

}  // namespace
}  // namespace common
