/*
 * Pins the contents of both word lists, since a changed or moved word would change what a mnemonic
 * means. The English list is compared by hash, the Chinese one by shape and sample positions.
 * Further tests check that Index undoes Word and that language codes select the right list.
 */
#include "crypto/hdwallet/wordlist.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/crypto_client.h"
#include "crypto/hash.h"
#include "crypto/test_support.h"

namespace crypto::hdwallet {
namespace {

// Rebuilds the list's text with line feeds between words and none at the end.
std::string JoinedText(const WordList& list) {
  std::string text;
  for (int i = 0; i < int(list.size()); ++i) {
    if (i != 0) text += '\n';
    text += list.Word(i);
  }
  return text;
}

using test_support::Hex;

TEST(WordList, EnglishIsTheBip39List) {
  const WordList& list = EnglishWordList();
  ASSERT_EQ(list.size(), 2048u);
  EXPECT_EQ(list.Word(0), "abandon");
  EXPECT_EQ(list.Word(2047), "zoo");
  // The published file is the text plus one final line feed.
  EXPECT_EQ(Hex(Sha256(JoinedText(list) + "\n")),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(WordList, SimplifiedChineseShape) {
  const WordList& list = SimplifiedChineseWordList();
  ASSERT_EQ(list.size(), 2048u);
  // 2048 words of 3 bytes and 2047 line feeds make 6144 + 2047 = 8191 bytes.
  EXPECT_EQ(JoinedText(list).size(), 8191u);
  std::set<std::string_view> distinct;
  for (int i = 0; i < 2048; ++i) {
    EXPECT_EQ(list.Word(i).size(), 3u) << i;
    distinct.insert(list.Word(i));
  }
  EXPECT_EQ(distinct.size(), 2048u);
  // Row starts and ends from the published table.
  const std::pair<int, const char*> spots[] = {{0, "泊"},    {1, "杏"},    {63, "十"},
                                               {64, "三"},   {67, "着"},   {1023, "竟"},
                                               {1024, "熟"}, {1984, "捅"}, {2047, "歇"}};
  for (auto [index, word] : spots) EXPECT_EQ(list.Word(index), word) << index;
}

TEST(WordList, ReverseMapsInvertTheLists) {
  for (const WordList* list : {&EnglishWordList(), &SimplifiedChineseWordList()}) {
    // A repeated word would fail here, because Index can return only one of its positions.
    for (int i = 0; i < 2048; ++i) EXPECT_EQ(list->Index(list->Word(i)), i);
  }
  // Byte-for-byte equality only: no case folding, no trimming, no prefixes.
  for (const char* w : {"", "Abandon", "abandon ", "aband", "abandonn", "泊 ", "\xe6\xb3"}) {
    EXPECT_FALSE(EnglishWordList().Index(w).has_value()) << w;
    EXPECT_FALSE(SimplifiedChineseWordList().Index(w).has_value()) << w;
  }
}

TEST(WordList, LanguageCodes) {
  // Compares addresses, so a copy of the list would fail even with equal contents.
  EXPECT_EQ(WordListFor(kLanguageSimplifiedChinese), &SimplifiedChineseWordList());
  EXPECT_EQ(WordListFor(kLanguageEnglish), &EnglishWordList());
  for (int code : {0, 3, -1, 100}) EXPECT_EQ(WordListFor(code), nullptr) << code;
}

}  // namespace
}  // namespace crypto::hdwallet
