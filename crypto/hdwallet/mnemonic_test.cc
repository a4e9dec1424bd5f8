/*
 * Exercises the mnemonic functions through their public interface, with known sentences, round
 * trips and rejected input. Sentences of eleven "abandon" and one chosen last word give an
 * all-zero entropy whose stored checksum is easy to vary, which serves the error, suite and
 * known-sentence tests. Other tests follow generated sentences back to their entropy, and show
 * that white space leaves the entropy alone but changes the seed. Seeds are compared with a direct
 * PBKDF2 call, and random ones by size and difference.
 */
#include "crypto/hdwallet/mnemonic.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/hdwallet/pbkdf2.h"
#include "crypto/hdwallet/wordlist.h"

namespace crypto::hdwallet {
namespace {

constexpr int kZh = kLanguageSimplifiedChinese;
constexpr int kEn = kLanguageEnglish;

// The separator goes between words only, so n = 1 gives the bare word and n = 0 an empty string.
std::string Repeat(const std::string& word, int n, const std::string& sep = " ") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + word;
  return out;
}

// "abandon" x11 and a last word: the entropy is 16 zero bytes.
std::string ZeroEntropyMnemonic(const std::string& last, const std::string& sep = " ") {
  // Eleven zero indexes fill 121 bits. The last word adds 7 entropy bits and 4 checksum bits, so a
  // list index below 16 keeps the entropy zero and is itself the checksum: "ability" stores 1,
  // "about" 3, "above" 4 and "absorb" 6.
  return Repeat("abandon", 11, sep) + sep + last;
}

template <typename T>
std::string ErrorText(const common::Result<T>& r) {
  // The placeholder differs from the expected error texts, so an unexpected success shows up as a
  // mismatch instead of reading an error that is not there.
  return r.has_value() ? "(no error)" : r.error().text();
}

TEST(Mnemonic, ErrorTextsInTheirOrderOfChecks) {
  const std::string count =
      "The number of words in the Mnemonic sentence is not valid. It must be within [12, 15, 18, "
      "21, 24]";
  const std::string language = "This language has not been supported yet.";
  const std::string checksum = "The checksum within the Mnemonic sentence incorrect";
  struct Case {
    const char* name;
    std::string mnemonic;
    int language;
    std::string error;
  };
  // Rows that break several rules expect the error of the earliest check. In the checksum rows
  // SHA-256 calls for 4, while the sentences store 3 ("about"), 1 ("ability") and 0 (twelve times
  // the first Chinese word).
  const std::vector<Case> cases = {
      {"no words", "", kEn, count},
      {"11 words", Repeat("abandon", 11), kEn, count},
      {"13 words", Repeat("abandon", 13), kEn, count},
      {"25 words", Repeat("abandon", 25), kEn, count},
      // The count is tested before the language and before the words.
      {"11 words, language 3", Repeat("abandon", 11), 3, count},
      {"13 unknown words", Repeat("nope", 13), kEn, count},
      {"language 3", ZeroEntropyMnemonic("above"), 3, language},
      {"language 0", ZeroEntropyMnemonic("above"), 0, language},
      // The language is tested before the words.
      {"unknown words, language 3", Repeat("nope", 12), 3, language},
      {"capitalised word", "Abandon " + Repeat("abandon", 10) + " above", kEn,
       "Mnemonic word [Abandon] is not valid."},
      {"first bad word named", Repeat("abandon", 3) + " bad1 abandon bad2 " + Repeat("abandon", 6),
       kEn, "Mnemonic word [bad1] is not valid."},
      {"English words, Chinese list", ZeroEntropyMnemonic("above"), kZh,
       "Mnemonic word [abandon] is not valid."},
      {"Chinese words, English list", Repeat("泊", 12), kEn, "Mnemonic word [泊] is not valid."},
      // BIP-39 takes the checksum from the first digest byte; this list from the second.
      {"BIP-39 checksum", ZeroEntropyMnemonic("about"), kEn, checksum},
      {"checksum bits changed", ZeroEntropyMnemonic("ability"), kEn, checksum},
      {"all-zero Chinese words", Repeat("泊", 12), kZh, checksum},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(GetEntropyFromMnemonic(Suite::kXchain, c.mnemonic, c.language)), c.error)
        << c.name;
    // The seed function must hand on the same error for the same sentence, so no seed comes from
    // text that fails a check.
    EXPECT_EQ(
        ErrorText(GenerateSeedWithErrorChecking(Suite::kXchain, c.mnemonic, "", 40, c.language)),
        c.error)
        << c.name;
  }
}

// Is() must still recognise the shared error after it has been passed up through the nested calls,
// not merely find the same text.
TEST(Mnemonic, NamedErrorsKeepTheirIdentity) {
  auto count = GetEntropyFromMnemonic(Suite::kXchain, "abandon", kEn);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(count.error().Is(ErrMnemonicNumNotValid()));
  auto lang = GetWordsFromValidMnemonicSentence(ZeroEntropyMnemonic("above"), 9);
  ASSERT_FALSE(lang.has_value());
  EXPECT_TRUE(lang.error().Is(ErrLanguageNotSupported()));
  auto sum = GetEntropyFromMnemonic(Suite::kXchain, ZeroEntropyMnemonic("about"), kEn);
  ASSERT_FALSE(sum.has_value());
  EXPECT_TRUE(sum.error().Is(ErrMnemonicChecksumIncorrect()));
}

TEST(Mnemonic, ChecksumHashDependsOnTheSuite) {
  // SHA-256 of 16 zero bytes has 0x47 as its second byte (top bits 4: "above");
  // SM3 has 0x6e (top bits 6: "absorb").
  auto xchain = GetEntropyFromMnemonic(Suite::kXchain, ZeroEntropyMnemonic("above"), kEn);
  ASSERT_TRUE(xchain.has_value()) << xchain.error().text();
  EXPECT_EQ(*xchain, std::string(16, '\0'));
  auto gm = GetEntropyFromMnemonic(Suite::kGm, ZeroEntropyMnemonic("absorb"), kEn);
  ASSERT_TRUE(gm.has_value()) << gm.error().text();
  EXPECT_EQ(*gm, std::string(16, '\0'));
  // Each sentence is now tried with the other suite: "above" stores 4 where SM3 calls for 6, and
  // "absorb" stores 6 where SHA-256 calls for 4.
  EXPECT_EQ(ErrorText(GetEntropyFromMnemonic(Suite::kGm, ZeroEntropyMnemonic("above"), kEn)),
            "The checksum within the Mnemonic sentence incorrect");
  EXPECT_EQ(ErrorText(GetEntropyFromMnemonic(Suite::kXchain, ZeroEntropyMnemonic("absorb"), kEn)),
            "The checksum within the Mnemonic sentence incorrect");
}

TEST(Mnemonic, GenerateAndRecoverEveryLength) {
  for (Suite suite : {Suite::kXchain, Suite::kGm}) {
    for (int language : {kZh, kEn}) {
      for (size_t bytes : {16u, 20u, 24u, 28u, 32u}) {
        std::string entropy;
        // The cast keeps the low 8 bits: for 16 bytes the first two values are 0xad and 0x4a. As
        // 0x9d is odd, no value repeats within one entropy, so misplaced bytes would be noticed.
        for (size_t i = 0; i < bytes; ++i) entropy += char(0x9d * (i + 1) + bytes);
        auto mnemonic = GenerateMnemonic(suite, entropy, language);
        ASSERT_TRUE(mnemonic.has_value()) << mnemonic.error().text();
        auto words = GetWordsFromValidMnemonicSentence(*mnemonic, language);
        ASSERT_TRUE(words.has_value());
        // bytes / 4 is the checksum length in bits, one for each 32 bits of entropy. 16 bytes give
        // (128 + 4) / 11 = 12 words and 32 give (256 + 8) / 11 = 24.
        EXPECT_EQ(words->size(), (bytes * 8 + bytes / 4) / 11);
        // Single spaces between the words, nothing around them.
        std::string joined;
        for (auto w : *words) joined += (joined.empty() ? "" : " ") + std::string(w);
        EXPECT_EQ(joined, *mnemonic);
        auto back = GetEntropyFromMnemonic(suite, *mnemonic, language);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, entropy);
      }
    }
  }
}

TEST(Mnemonic, GenerateMnemonicKnownSentences) {
  EXPECT_EQ(GenerateMnemonic(Suite::kXchain, std::string(16, '\0'), kEn).value(),
            ZeroEntropyMnemonic("above"));
  EXPECT_EQ(GenerateMnemonic(Suite::kGm, std::string(16, '\0'), kEn).value(),
            ZeroEntropyMnemonic("absorb"));
  // All-ones entropy: every word but the last is the final list word.
  auto ones = GenerateMnemonic(Suite::kXchain, std::string(32, '\xff'), kZh);
  ASSERT_TRUE(ones.has_value());
  // The first 23 words use 253 of the 256 one bits. The last holds the other 3 and the 8 checksum
  // bits, so only the prefix is compared, with its length counted in UTF-8 bytes.
  EXPECT_EQ(ones->view().substr(0, Repeat("歇", 23).size()), Repeat("歇", 23));
}

TEST(Mnemonic, GenerateMnemonicRejects) {
  const std::string entropy_error = "Entropy length must within [128, 256] and be multiples of 32";
  // 0, 4 and 12 bytes are multiples of 32 bits but under 128; 15, 17 and 30 are no multiples; 36
  // and 64 exceed 256 bits.
  for (size_t bytes : {0u, 4u, 12u, 15u, 17u, 30u, 36u, 64u}) {
    EXPECT_EQ(ErrorText(GenerateMnemonic(Suite::kXchain, std::string(bytes, 'x'), kEn)),
              entropy_error)
        << bytes;
  }
  // The length is tested before the language.
  EXPECT_EQ(ErrorText(GenerateMnemonic(Suite::kXchain, std::string(15, 'x'), 3)), entropy_error);
  auto lang = GenerateMnemonic(Suite::kXchain, std::string(16, 'x'), 3);
  ASSERT_FALSE(lang.has_value());
  EXPECT_TRUE(lang.error().Is(ErrLanguageNotSupported()));
  auto len = GenerateMnemonic(Suite::kGm, std::string(8, 'x'), kEn);
  ASSERT_FALSE(len.has_value());
  EXPECT_TRUE(len.error().Is(ErrInvalidEntropyLength()));
}

TEST(Mnemonic, WhiteSpaceVariantsPassButSeedTheExactText) {
  // Copied into a string because the view refers to a temporary result that is gone after this
  // statement. The word views taken next point into this copy, so it has to outlive them.
  const std::string canonical(
      GenerateMnemonic(Suite::kXchain, std::string(16, '\x11'), kZh).value().view());
  auto words = GetWordsFromValidMnemonicSentence(canonical, kZh).value();
  // Puts `sep` between the words and `around` at both ends, leaving the words themselves
  // unchanged.
  auto join = [&](const std::string& sep, const std::string& around) {
    std::string out = around;
    for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + std::string(words[i]);
    return out + around;
  };
  const std::string password = "maple crow at dusk!";
  auto seed_of = [&](const std::string& text) {
    return GenerateSeedWithErrorChecking(Suite::kXchain, text, password, 40, kZh);
  };
  const std::string canonical_seed(seed_of(canonical).value().view());
  ASSERT_EQ(canonical_seed.size(), 40u);
  std::set<std::string> seeds = {canonical_seed};
  // Besides ASCII white space, the separators include the UTF-8 forms of the ideographic space
  // U+3000 and the no-break space U+00A0.
  const std::vector<std::string> variants = {join("\t", ""),      join("\xe3\x80\x80", ""),
                                             join("  ", ""),      join(" ", " "),
                                             join(" \r\n", "\n"), join("\xc2\xa0", "")};
  for (const std::string& text : variants) {
    auto seed = seed_of(text);
    ASSERT_TRUE(seed.has_value()) << seed.error().text();
    // Splitting drops the white space, so the recovered entropy is the same for each variant
    // although the seed is not.
    EXPECT_EQ(GetEntropyFromMnemonic(Suite::kXchain, text, kZh).value(), std::string(16, '\x11'));
    seeds.insert(std::string(seed->view()));
  }
  // The set drops duplicates, so 7 entries mean that the canonical text and the 6 variants share
  // no seed.
  EXPECT_EQ(seeds.size(), variants.size() + 1) << "every text gives its own seed";
  // Rebuilding the canonical spacing restores the canonical seed, which ties the differences above
  // to the white space and not to the joining.
  EXPECT_EQ(seed_of(join(" ", "")).value(), canonical_seed);
}

// The leading space and trailing tab must reach PBKDF2 untouched; trimming them would change the
// expected bytes.
TEST(Mnemonic, SeedIsPbkdf2OverTheTextAndPassword) {
  const std::string text =
      " " + std::string(GenerateMnemonic(Suite::kGm, std::string(24, '\x42'), kEn).value().view()) +
      "\t";
  // SHA-512 yields 64 bytes per PBKDF2 block, so these lengths cover partial blocks, exactly one
  // block, and 100 bytes that need a second one.
  for (size_t len : {40u, 64u, 1u, 100u}) {
    auto seed = GenerateSeedWithErrorChecking(Suite::kGm, text, "pw", len, kEn);
    ASSERT_TRUE(seed.has_value()) << seed.error().text();
    std::vector<uint8_t> expected(len);
    // The seed is made by Pbkdf2HmacSha512Combined, so comparing it with this function also
    // requires the two to agree.
    Pbkdf2HmacSha512(text, "mnemonicpw", 2048, expected);
    EXPECT_EQ(*seed, std::string(expected.begin(), expected.end())) << len;
  }
}

TEST(Mnemonic, RandomSeeds) {
  for (int strength : {0, 1, 2}) {
    auto a = GenerateSeedWithStrengthAndKeyLen(strength, 64);
    auto b = GenerateSeedWithStrengthAndKeyLen(strength, 64);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), 64u);
    // With at least 128 random bits behind each seed, an accidental match is negligible.
    EXPECT_NE(*a, *b) << strength;
  }
  EXPECT_EQ(GenerateSeedWithStrengthAndKeyLen(2, 40).value().size(), 40u);
  // The classes are 0 to 2, not bit counts, so 256 is refused. It would also pass as class 0 if
  // the value were ever narrowed to 8 bits.
  for (int strength : {3, -1, 256}) {
    auto r = GenerateSeedWithStrengthAndKeyLen(strength, 64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "This strength has not been supported yet.");
    EXPECT_TRUE(r.error().Is(ErrStrengthNotSupported()));
  }
}

}  // namespace
}  // namespace crypto::hdwallet
