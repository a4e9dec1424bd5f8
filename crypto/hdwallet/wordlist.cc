/*
 * Builds the word lists from embedded newline-separated text and looks words up in both
 * directions. The constructor cuts the text into views, then sorts a vector of indexes by word,
 * which Index searches by bisection. Each list is a function-local static, so callers share one
 * object and WordListFor can hand out its address.
 */
#include "crypto/hdwallet/wordlist.h"

#include <algorithm>

#include "crypto/crypto_client.h"

namespace crypto::hdwallet {
namespace internal {
extern const char kEnglishWordListText[];
extern const unsigned long kEnglishWordListTextSize;
extern const char kSimplifiedChineseWordListText[];
extern const unsigned long kSimplifiedChineseWordListTextSize;
}  // namespace internal

// The words are views into `text`, which must outlive the list; the embedded arrays do.
WordList::WordList(std::string_view text) {
  size_t start = 0;
  // With <=, the last word needs no line feed after it: "a\nb" gives two words and ends with start
  // at 4. A trailing line feed would add an empty word, and empty text gives one.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    words_.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A sorted index vector is the reverse map: compact, and a lookup is eleven
  // comparisons of short strings.
  sorted_.resize(words_.size());
  for (size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = static_cast<int>(i);
  std::sort(sorted_.begin(), sorted_.end(),
            [this](int a, int b) { return words_[size_t(a)] < words_[size_t(b)]; });
}

std::optional<int> WordList::Index(std::string_view word) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), word,
                             [this](int i, std::string_view w) { return words_[size_t(i)] < w; });
  // The search stops at the first word not less than `word`, which may be a different one: "aband"
  // lands on "abandon" in the English list, so equality must be checked.
  if (it == sorted_.end() || words_[size_t(*it)] != word) return std::nullopt;
  return *it;
}

const WordList& SimplifiedChineseWordList() {
  static const WordList list(std::string_view(internal::kSimplifiedChineseWordListText,
                                              internal::kSimplifiedChineseWordListTextSize));
  return list;
}

const WordList& EnglishWordList() {
  static const WordList list(
      std::string_view(internal::kEnglishWordListText, internal::kEnglishWordListTextSize));
  return list;
}

const WordList* WordListFor(int language) {
  switch (language) {
    case kLanguageSimplifiedChinese:
      return &SimplifiedChineseWordList();
    case kLanguageEnglish:
      return &EnglishWordList();
    default:
      return nullptr;
  }
}

namespace {
// Both lists and their reverse maps are built at load time, before any request
// thread exists.
[[maybe_unused]] const bool kListsBuilt = (SimplifiedChineseWordList(), EnglishWordList(), true);
}  // namespace

}  // namespace crypto::hdwallet
