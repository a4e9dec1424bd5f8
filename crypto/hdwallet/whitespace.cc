/*
 * Splits text into words by decoding one UTF-8 character at a time and testing it for Unicode
 * white space. SplitWords keeps the start of the current word, or npos between words, and emits a
 * view when white space or the end of the text closes it. Malformed bytes never separate words.
 */
#include "crypto/hdwallet/whitespace.h"

namespace crypto::hdwallet {

bool IsUnicodeWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one UTF-8 character at `pos`; returns its length, or 0 when the bytes
// there are not a well-formed character (such a byte is then a word byte).
size_t DecodeUtf8(std::string_view s, size_t pos, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  // The smallest code point that needs this length. It exposes overlong forms: C0 A0 would decode
  // to 0x20, below 0x80, and must not pass as a space.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000, the
    // ideographic space.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    size_t len = DecodeUtf8(text, pos, c);
    bool space = len != 0 && IsUnicodeWhiteSpace(c);
    // A malformed byte advances by one, so decoding resumes at the next byte and the loop always
    // progresses.
    if (len == 0) len = 1;
    if (space) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += len;
  }
  // Closes a word that runs to the end of the text, where no white space follows.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace crypto::hdwallet
