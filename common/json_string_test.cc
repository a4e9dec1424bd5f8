/*
 * Compares the JSON string writer's output byte for byte with a table of inputs and expected
 * texts, then checks that it appends to what the target string already holds. The UTF-8 validity
 * check is tested on its own with both well-formed and malformed input.
 */
#include "common/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(AppendJsonString, EscapesAsTheSystemDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n\r\t", R"("line\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"a<b", R"("a\u003cb")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"x\xc3", R"("x\ufffd")"},                    // truncated two-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated three-byte sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 is not escaped
      {"商品\xef\xbf\xbd", "\"商品\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"ok\xe4\xb8\xadok", "\"ok\xe4\xb8\xadok\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(AppendJsonString, AppendsToExistingText) {
  std::string out = "{\"resp\":";
  AppendJsonString(out, "hi\n");
  EXPECT_EQ(out, R"({"resp":"hi\n")");
}

TEST(IsValidUtf8, AcceptsWellFormedRejectsTheRest) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("abc\x7f"));
  EXPECT_TRUE(IsValidUtf8("中文 \xf0\x9f\x98\x80 \xef\xbf\xbd"));
  EXPECT_TRUE(IsValidUtf8(std::string("\0", 1)));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("a\xc3"));
  // These have plausible lead and continuation bytes but forbidden values: C1 BF would give U+007F
  // and E0 80 AF U+002F, both overlong; ED BF BF is surrogate U+DFFF; F5 80 80 80 would give
  // U+140000.
  EXPECT_FALSE(IsValidUtf8("\xc1\xbf"));
  EXPECT_FALSE(IsValidUtf8("\xe0\x80\xaf"));
  EXPECT_FALSE(IsValidUtf8("\xed\xbf\xbf"));
  EXPECT_FALSE(IsValidUtf8("\xf5\x80\x80\x80"));
}

}  // namespace
}  // namespace common
