/*
 * Tests the account derivation from the mnemonic's tag byte down to the key arithmetic. Mnemonics
 * are generated from fixed entropy with a chosen last byte, so each case controls the code that
 * the derivation reads. The key tests bypass mnemonics and feed seeds built around the curve
 * order, where the results are known points.
 */
#include "crypto/account/account.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/hdwallet/mnemonic.h"

namespace crypto::account {
namespace {

constexpr int kZh = kLanguageSimplifiedChinese;

// A mnemonic whose last entropy byte (the tag byte) is `tag`.
std::string MnemonicWithTag(Suite suite, uint8_t tag, int language = kZh) {
  // The other 15 bytes are arbitrary but fixed, so a given suite, tag and language yield the same
  // mnemonic in each test.
  std::string entropy(16, '\x5c');
  entropy.back() = char(tag);
  return std::string(hdwallet::GenerateMnemonic(suite, entropy, language).value().view());
}

// Gives success a text of its own, so a table row can check either outcome with one comparison.
std::string ErrorText(const common::Result<ECDSAAccount>& r) {
  return r.has_value() ? "(no error)" : r.error().text();
}

// The code is the tag shifted right by four: 0x0f gives 0 and is refused as invalid, 0xf0 gives 15
// and is refused as the wrong suite. Code 0 gets the same message in both suites because it is
// tested before the suite is.
TEST(Account, TagByteCases) {
  struct Case {
    Suite suite;
    uint8_t tag;
    std::string error;  // empty: the account is made
  };
  const std::string nist =
      "Only cryptoGraphy NIST[1] is supported in this version, this cryptoGraphy is [";
  const std::string gm =
      "Only cryptoGraphy Gm[2] is supported in this version, this cryptoGraphy is [";
  const std::vector<Case> cases = {
      {Suite::kXchain, 0x10, ""},
      {Suite::kXchain, 0x1f, ""},  // the low four bits (type) are not looked at
      {Suite::kXchain, 0x00, "cryptographyByte [] is not valid."},
      {Suite::kXchain, 0x0f, "cryptographyByte [] is not valid."},
      {Suite::kXchain, 0x20, nist + "2]."},
      {Suite::kXchain, 0xf0, nist + "15]."},
      {Suite::kGm, 0x20, ""},
      {Suite::kGm, 0x2a, ""},
      {Suite::kGm, 0x00, "cryptographyByte [] is not valid."},
      {Suite::kGm, 0x10, gm + "1]."},
      {Suite::kGm, 0x30, gm + "3]."},
  };
  for (const Case& c : cases) {
    // The mnemonic is made for the same suite that reads it; otherwise the checksum would fail
    // before the tag is looked at.
    auto account = GenerateAccountByMnemonic(c.suite, MnemonicWithTag(c.suite, c.tag), kZh);
    EXPECT_EQ(c.error.empty() ? "(no error)" : c.error, ErrorText(account))
        << int(c.suite) << " tag " << int(c.tag);
  }
}

// "abandon" is word 0 of the English list, so the entropy bits are zero and so is the tag byte.
// The last word must satisfy the checksum, or another error would come back.
TEST(Account, AllZeroEntropyHasCodeZero) {
  auto code = GetCryptoByteFromMnemonic(
      Suite::kXchain,
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon above",
      kLanguageEnglish);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().text(), "cryptographyByte [] is not valid.");
}

// The errors pass through two functions on their way out, and Is() must still recognise them.
TEST(Account, MnemonicErrorsComeFirstAndUnchanged) {
  auto count = GenerateAccountByMnemonic(Suite::kXchain, "泊 杏", kZh);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(count.error().Is(hdwallet::ErrMnemonicNumNotValid()));
  // A tag byte for the other suite fails the checksum first, as a rule.
  auto other = GenerateAccountByMnemonic(Suite::kGm, MnemonicWithTag(Suite::kXchain, 0x10), kZh);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(hdwallet::ErrMnemonicChecksumIncorrect()));
}

TEST(Account, ShapeOfAnAccount) {
  const std::string mnemonic = MnemonicWithTag(Suite::kXchain, 0x10);
  auto a = GenerateAccountByMnemonic(Suite::kXchain, mnemonic, kZh);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->Mnemonic, mnemonic);
  // The account code skips the mnemonic checks when it makes the seed, as they have already run.
  // The checking variant must give the same 40 bytes.
  auto seed =
      hdwallet::GenerateSeedWithErrorChecking(Suite::kXchain, mnemonic, AccountPassword(), 40, kZh);
  EXPECT_EQ(a->EntropyByte, seed.value());
  EXPECT_TRUE(a->JsonPrivateKey.view().starts_with(R"({"Curvname":"P-256","X":)"));
  // Without its closing character the public text is a prefix of the private one: the same fields
  // in the same order, with the private part after them.
  EXPECT_TRUE(
      a->JsonPrivateKey.view().starts_with(a->JsonPublicKey.substr(0, a->JsonPublicKey.size() - 1)));
  EXPECT_EQ(a->Address.size(), 33u);
}

// Tabs between the words are accepted, but the seed is made from the text as given, not from the
// decoded words. The same words with other separators therefore lead to another key and address,
// and normalising the text would change existing accounts.
TEST(Account, WhiteSpaceChangesTheKey) {
  const std::string mnemonic = MnemonicWithTag(Suite::kGm, 0x20);
  std::string tabbed = mnemonic;
  for (char& c : tabbed) {
    if (c == ' ') c = '\t';
  }
  auto a = GenerateAccountByMnemonic(Suite::kGm, mnemonic, kZh);
  auto b = GenerateAccountByMnemonic(Suite::kGm, tabbed, kZh);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->JsonPrivateKey, b->JsonPrivateKey);
  EXPECT_NE(a->Address, b->Address);
}

TEST(Account, PasswordSetting) {
  const char* env = std::getenv("TROVEXACON_ACCOUNT_PASSWORD");
  EXPECT_EQ(AccountPassword(), env != nullptr ? env : "maple crow at dusk!");
  // Compares addresses: both calls must return the same object, not equal copies.
  EXPECT_EQ(&AccountPassword(), &AccountPassword());
}

// Upper-case digits, high half first, to compare directly with the curve constants below: byte
// 0x6b becomes "6B".
std::string Hex32(const std::array<uint8_t, 32>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : v) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// 40-byte big-endian seed of the hexadecimal value `hex` (at most 64 digits).
std::string SeedOf(const char* hex, long add) {
  // BN_hex2bn allocates the number when the pointer is null, so it is freed below.
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  if (add >= 0) {
    BN_add_word(b, static_cast<BN_ULONG>(add));
  } else {
    // The word functions take unsigned amounts, so a negative `add` is negated and subtracted.
    BN_sub_word(b, static_cast<BN_ULONG>(-add));
  }
  std::string seed(40, '\0');
  BN_bn2binpad(b, reinterpret_cast<uint8_t*>(seed.data()), 40);
  BN_free(b);
  return seed;
}

// The seeds sit at the edges of the reduction, where D is 1 or n - 1. Both results can be checked
// without a second implementation of the curve: they are the base point and its mirror image,
// which shares the x coordinate.
TEST(Account, KeyFromSeedReducesModuloOrderMinusOne) {
  struct CurveCase {
    Suite suite;
    const char* n;
    const char* p;
    const char* gx;
    const char* gy;
  };
  const CurveCase curves[] = {
      {Suite::kXchain, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
       "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
       "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
       "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"},
      {Suite::kGm, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
       "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
       "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
       "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"},
  };
  for (const CurveCase& c : curves) {
    // seed 0 and seed n - 1 both give D = 1, the base point.
    {
      for (const std::string& seed : {std::string(40, '\0'), SeedOf(c.n, -1)}) {
        auto key = GenerateKeyBySeed(c.suite, seed);
        ASSERT_TRUE(key.has_value());
        std::array<uint8_t, 32> one{};
        one[31] = 1;
        EXPECT_EQ(key->d, one);
        EXPECT_EQ(Hex32(key->x), c.gx);
        EXPECT_EQ(Hex32(key->y), c.gy);
      }
    }
    // seed n - 2 gives D = n - 1, the negated base point: (Gx, p - Gy).
    auto key = GenerateKeyBySeed(c.suite, SeedOf(c.n, -2));
    ASSERT_TRUE(key.has_value());
    std::array<uint8_t, 32> n_minus_1;
    std::string s = SeedOf(c.n, -1);
    // The seed is 40 bytes and the order 32, so the first 8 bytes are zero padding and are
    // skipped.
    std::copy(s.begin() + 8, s.end(), n_minus_1.begin());
    EXPECT_EQ(key->d, n_minus_1);
    EXPECT_EQ(Hex32(key->x), c.gx);
    BIGNUM *p = nullptr, *gy = nullptr;
    BN_hex2bn(&p, c.p);
    BN_hex2bn(&gy, c.gy);
    // The difference replaces p itself, which BN_sub allows; `p` holds p - Gy from here on.
    BN_sub(p, p, gy);
    std::array<uint8_t, 32> neg;
    BN_bn2binpad(p, neg.data(), 32);
    EXPECT_EQ(key->y, neg);
    BN_free(p);
    BN_free(gy);
  }
}

}  // namespace
}  // namespace crypto::account
