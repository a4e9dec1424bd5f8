// Splitting a mnemonic sentence into words at runs of Unicode White_Space.
// Pure functions; the returned views point into the caller's text.
// Thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace crypto::hdwallet {

// True for the characters with the Unicode White_Space property.
bool IsUnicodeWhiteSpace(char32_t c);

// The maximal runs of characters that are not white space, in order. Bytes that
// are not valid UTF-8 count as word characters.
std::vector<std::string_view> SplitWords(std::string_view text);

}  // namespace crypto::hdwallet
