// The two mnemonic word lists (Simplified Chinese, language 1; BIP-39 English,
// language 2) and their reverse maps from word to index.
// Built once when the library is loaded and read-only afterwards, so any
// thread may read them without locking. The lists own their storage.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace crypto::hdwallet {

inline constexpr int kWordCount = 2048;

class WordList {
 public:
  explicit WordList(std::string_view text);
  // The word at `index` (0 to 2047).
  std::string_view Word(int index) const { return words_[static_cast<size_t>(index)]; }
  // The index of a word that equals a list word byte for byte.
  std::optional<int> Index(std::string_view word) const;
  size_t size() const { return words_.size(); }

 private:
  std::vector<std::string_view> words_;
  std::vector<int> sorted_;  // indexes ordered by word bytes: the reverse map
};

const WordList& SimplifiedChineseWordList();
const WordList& EnglishWordList();
// The list of a language code, or nullptr when the code is not supported.
const WordList* WordListFor(int language);

}  // namespace crypto::hdwallet
