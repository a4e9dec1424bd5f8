// The account tool's functions: a new account is the account the service derives from its
// mnemonic, for each suite and word list; the public side of a mnemonic; input handling.
#include "tools/account/account_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/hdwallet/mnemonic.h"

namespace tools {
namespace {

// Counts runs of text between whitespace. The braces around the stream's argument keep the line
// from being parsed as a function declaration.
int CountWords(std::string_view s) {
  std::istringstream in{std::string(s)};
  int n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// Compares three results for one mnemonic: what MakeNewAccount returned, what a client created
// here derives, and what DescribeMnemonic shows. The cases pair each suite with each word list and
// use all three word counts at least once.
TEST(AccountToolTest, NewAccountIsTheAccountOfItsMnemonic) {
  struct Case {
    crypto::Suite suite;
    int language;
    int words;
  };
  const Case cases[] = {
      {crypto::Suite::kXchain, crypto::kLanguageSimplifiedChinese, 12},
      {crypto::Suite::kXchain, crypto::kLanguageEnglish, 24},
      {crypto::Suite::kGm, crypto::kLanguageSimplifiedChinese, 18},
      {crypto::Suite::kGm, crypto::kLanguageEnglish, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.suite)) + "/" + std::to_string(c.language) +
                 "/" + std::to_string(c.words));
    const AccountChoice choice{c.suite, c.language, c.words};
    auto made = MakeNewAccount(choice);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(CountWords(made->mnemonic), c.words);
    auto client = c.suite == crypto::Suite::kGm ? crypto::NewGmCryptoClient()
                                                : crypto::NewXchainCryptoClient();
    // The language must be the one the mnemonic was made in, since the words are looked up in that
    // list.
    auto derived = client->RetrieveAccountByMnemonic(made->mnemonic, c.language);
    ASSERT_TRUE(derived.has_value()) << derived.error().text();
    EXPECT_EQ(made->address, derived->Address);
    EXPECT_EQ(made->public_key_json, derived->JsonPublicKey);
    auto shown = DescribeMnemonic(made->mnemonic, choice);
    ASSERT_TRUE(shown.has_value()) << shown.error().text();
    EXPECT_EQ(shown->address, made->address);
    EXPECT_EQ(shown->public_key_json, made->public_key_json);
    // The JSON meant for showing must have no field named "D"; the quotes keep a plain letter D
    // inside a value from matching.
    EXPECT_EQ(shown->public_key_json.find("\"D\""), std::string::npos);
  }
}

// Each refusal has a different cause: the wrong suite, the wrong word list, and the wrong number
// of words.
TEST(AccountToolTest, DescribeRefusesWithTheServicesTexts) {
  auto gm = MakeNewAccount({crypto::Suite::kGm, crypto::kLanguageSimplifiedChinese, 12});
  ASSERT_TRUE(gm.has_value());
  // The same words under the other suite fail their checksum or their cryptography code.
  auto wrong = DescribeMnemonic(gm->mnemonic, {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(wrong.error().text().empty());

  // The suite is right this time, so the refusal comes from looking up Chinese words in the
  // English list. The word count left out keeps its default, and DescribeMnemonic does not read
  // it.
  auto english = DescribeMnemonic(gm->mnemonic, {crypto::Suite::kGm, crypto::kLanguageEnglish});
  ASSERT_FALSE(english.has_value());
  EXPECT_NE(english.error().text().find("Mnemonic word ["), std::string::npos);

  // These are English words under the default Chinese list, yet the expected error is about their
  // number, so the count has to be checked before the words are looked up.
  auto short_one = DescribeMnemonic("one two three", {});
  ASSERT_FALSE(short_one.has_value());
  EXPECT_TRUE(short_one.error().Is(crypto::hdwallet::ErrMnemonicNumNotValid()));
}

// The pairs hold the input and what must remain. A second "\n", outer spaces and a lone "\r" all
// survive, because the seed depends on the exact text, and empty input stays empty.
TEST(AccountToolTest, OnlyOneLineEndingIsTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b\n", "a b"}, {"a b\r\n", "a b"}, {"a b\n\n", "a b\n"},
      {" a b ", " a b "}, {"", ""},          {"\r", "\r"},
  };
  for (const auto& [in, want] : cases) {
    common::Secret text(in);
    TrimLineEnding(text);
    EXPECT_EQ(text.view(), want) << in;
  }
}

// Covers the digit form of a language as well as its name. The refused values are near misses: a
// suite in capitals, a digit just past the two languages, and a count lying between two accepted
// ones.
TEST(AccountToolTest, ParsesChoices) {
  EXPECT_EQ(ParseSuite("gm").value(), crypto::Suite::kGm);
  EXPECT_EQ(ParseSuite("xchain").value(), crypto::Suite::kXchain);
  EXPECT_FALSE(ParseSuite("GM").has_value());
  EXPECT_EQ(ParseLanguage("en").value(), crypto::kLanguageEnglish);
  EXPECT_EQ(ParseLanguage("1").value(), crypto::kLanguageSimplifiedChinese);
  EXPECT_FALSE(ParseLanguage("3").has_value());
  EXPECT_EQ(ParseWordCount("24").value(), 24);
  EXPECT_FALSE(ParseWordCount("15").has_value());
}

}  // namespace
}  // namespace tools
