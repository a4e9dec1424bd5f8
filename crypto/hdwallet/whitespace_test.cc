/*
 * Tests word splitting with separators and near misses built as code points, and with raw byte
 * strings for malformed input. Utf8 encodes the code points, so the expected results do not rely
 * on the decoder being tested. The white-space predicate is checked beside SplitWords, which shows
 * whether a failure lies in the table or in the splitting.
 */
#include "crypto/hdwallet/whitespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crypto::hdwallet {
namespace {

// Encodes in one to three bytes, which is enough up to 0xFFFF and covers the tables below; a
// larger code point would come out wrong. For example, 0x85 becomes C2 85.
std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

using Words = std::vector<std::string_view>;

TEST(SplitWords, EveryWhiteSpaceCharacterSeparates) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) {
    EXPECT_TRUE(IsUnicodeWhiteSpace(c)) << std::hex << uint32_t(c);
    // The second gap holds the separator twice, so the test also shows that a run yields no empty
    // word.
    std::string text = "泊" + Utf8(c) + "杏" + Utf8(c) + Utf8(c) + "个";
    EXPECT_EQ(SplitWords(text), (Words{"泊", "杏", "个"})) << std::hex << uint32_t(c);
  }
}

TEST(SplitWords, OtherCharactersAreWordCharacters) {
  // Zero-width space, Mongolian vowel separator, word joiner, byte-order mark,
  // next to code points adjacent to the white-space ranges.
  const char32_t others[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,  0x180E,
                             0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t c : others) {
    EXPECT_FALSE(IsUnicodeWhiteSpace(c)) << std::hex << uint32_t(c);
    std::string text = "a" + Utf8(c) + "b";
    // One word means that the character neither split the text nor ended the word early.
    EXPECT_EQ(SplitWords(text).size(), 1u) << std::hex << uint32_t(c);
  }
}

TEST(SplitWords, EdgesAndMalformedBytes) {
  struct Case {
    std::string text;
    Words words;
  };
  // The expected views point at string literals, which outlive the table. Literals are broken
  // after some \x escapes because a following "a" or "b" would be read as another hex digit.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n", {}},
      {"  a  b  ", {"a", "b"}},
      {"\xe3\x80\x80"
       "a"
       "\xe3\x80\x80",
       {"a"}},
      // A lone 0x85 or 0xA0 byte is not U+0085 / U+00A0: it stays in the word.
      {"a\x85"
       "b",
       {"a\x85"
        "b"}},
      {"a\xa0 b", {"a\xa0", "b"}},
      // Truncated and overlong sequences are word bytes, not separators.
      {"a\xe3\x80", {"a\xe3\x80"}},
      {"a\xc0\xa0"
       "b",
       {"a\xc0\xa0"
        "b"}},
      {"a\xe0\x80\xa0"
       "b",
       {"a\xe0\x80\xa0"
        "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWords(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace crypto::hdwallet
