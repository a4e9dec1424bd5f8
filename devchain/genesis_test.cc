/*
 * Checks how genesis text becomes a Genesis record, what the parser refuses, and which changes
 * move the fingerprint. The parsing tests feed YAML or JSON straight to ParseGenesis, and one
 * loads a real file through LoadGenesisFile. The fingerprint test compares whole digests, so it
 * needs no knowledge of the encoding behind them. The last test covers the byte and decimal forms
 * of Amount that the parsed sums depend on.
 */
#include "devchain/genesis.h"

#include <gtest/gtest.h>

namespace devchain {
namespace {

TEST(GenesisTest, ReadsEveryPart) {
  auto g = ParseGenesis(R"(
chain: xuper
accounts:
  - name: XC1111111111111111@xuper
    signers: [addrA, addrB]
funds:
  - {to: XC1111111111111111@xuper, amount: 1000000, utxos: 3}
  - {to: addrA, amount: "18446744073709551616"}
admins: [XC1111111111111111@xuper]
endorser:
  mnemonic: "w1 w2"
  crypto: gm
  fee: 10
  feeAddress: feeAddr
)");
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->chain, "xuper");
  ASSERT_EQ(g->accounts.size(), 1u);
  EXPECT_EQ(g->accounts[0].signers, (std::vector<std::string>{"addrA", "addrB"}));
  ASSERT_EQ(g->funds.size(), 2u);
  EXPECT_EQ(g->funds[0].utxos, 3);
  // The value is 2^64, one more than 64 bits can hold, so this fails if an amount passes through a
  // 64-bit integer on the way. It is quoted in the YAML, which shows that a string is accepted as
  // an amount.
  EXPECT_EQ(AmountToDecimal(g->funds[1].amount), "18446744073709551616");
  // The second funding names no utxos and gets the default of one output.
  EXPECT_EQ(g->funds[1].utxos, 1);
  EXPECT_EQ(g->admins, (std::vector<std::string>{"XC1111111111111111@xuper"}));
  ASSERT_TRUE(g->endorser.has_value());
  EXPECT_TRUE(g->endorser->gm);
  EXPECT_EQ(AmountToDecimal(g->endorser->fee), "10");
}

TEST(GenesisTest, TheExampleFileLoads) {
  auto g = LoadGenesisFile(DEVCHAIN_EXAMPLE_GENESIS);
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->funds.size(), 2u);
  EXPECT_FALSE(g->endorser.has_value());
  // A path that cannot be opened comes back as an error result.
  EXPECT_FALSE(LoadGenesisFile("/nonexistent/genesis.yaml").has_value());
}

TEST(GenesisTest, AcceptsJson) {
  auto g = ParseGenesis(R"({"funds":[{"to":"a","amount":5}],"admins":["a"]})");
  ASSERT_TRUE(g.has_value()) << g.error().text();
  // The JSON names no chain, so the default must survive parsing.
  EXPECT_EQ(g->chain, "xuper");
  EXPECT_EQ(g->funds.size(), 1u);
}

TEST(GenesisTest, RefusesBadFiles) {
  // In order: a negative amount, a zero amount, a map where a list belongs, a list at the top
  // level, an amount that is no number, a list inside admins, and broken YAML.
  for (const char* text :
       {"funds: [{to: a, amount: -5}]", "funds: [{to: a, amount: 0}]", "funds: {to: a}", "- a\n- b",
        "funds: [{to: a, amount: x}]", "admins: [[a]]", "{unclosed"}) {
    auto g = ParseGenesis(text);
    EXPECT_FALSE(g.has_value()) << text;
    if (!g) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(g.error().text().rfind("bad genesis file: ", 0), 0u) << g.error().text();
    }
  }
}

// A stored chain recognises its genesis by the fingerprint: layout and comments do not count,
// every value does.
TEST(GenesisTest, TheFingerprintCoversEveryValueAndNothingElse) {
  const char* base = "chain: xuper\nfunds: [{to: a, amount: 5, utxos: 2}]\nadmins: [a]\n"
                     "accounts: [{name: XC1111111111111111@xuper, signers: [a]}]\n"
                     "endorser: {mnemonic: \"w1 w2\", fee: 1, feeAddress: f}\n";
  const std::string fp = GenesisFingerprint(*ParseGenesis(base));
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(GenesisFingerprint(*ParseGenesis(
                "# the same chain\nadmins: [a]\nchain: xuper\nfunds:\n  - {utxos: 2, amount: 5, to: a}\n"
                "accounts: [{name: XC1111111111111111@xuper, signers: [a]}]\n"
                "endorser: {feeAddress: f, fee: 1, mnemonic: \"w1 w2\"}\n")),
            fp);
  for (const char* other : {
           "chain: other\nfunds: [{to: a, amount: 5, utxos: 2}]\nadmins: [a]\n",
           "funds: [{to: a, amount: 6, utxos: 2}]\nadmins: [a]\n",
           "funds: [{to: a, amount: 5, utxos: 3}]\nadmins: [a]\n",
           "funds: [{to: b, amount: 5, utxos: 2}]\nadmins: [a]\n",
           "funds: [{to: a, amount: 5, utxos: 2}]\nadmins: [b]\n",
       }) {
    EXPECT_NE(GenesisFingerprint(*ParseGenesis(other)), fp) << other;
  }
  // Editing the parsed record changes one value and leaves the rest equal to the base.
  auto changed = *ParseGenesis(base);
  changed.accounts[0].signers.push_back("b");
  EXPECT_NE(GenesisFingerprint(changed), fp);
  // Parsing afresh drops the added signer, so the mnemonic is the only difference.
  changed = *ParseGenesis(base);
  changed.endorser->mnemonic = "w1 w3";
  EXPECT_NE(GenesisFingerprint(changed), fp);
}

TEST(AmountTest, BytesAndDecimal) {
  EXPECT_EQ(AmountToBytes(0), "");
  // Bytes are big-endian without leading zeros: 300 is 1 * 256 + 44, so 01 2c, and zero is the
  // empty string.
  EXPECT_EQ(AmountToBytes(300), std::string("\x01\x2c", 2));
  EXPECT_EQ(AmountFromBytes(std::string("\x01\x2c", 2)), Amount{300});
  EXPECT_EQ(AmountFromBytes(""), Amount{0});
  // A leading zero byte is refused, which leaves each amount a single byte form; 17 bytes are
  // refused as wider than 128 bits.
  EXPECT_FALSE(AmountFromBytes(std::string("\x00\x01", 2)).has_value());
  EXPECT_FALSE(AmountFromBytes(std::string(17, '\x01')).has_value());
  EXPECT_EQ(AmountFromDecimal("0"), Amount{0});
  EXPECT_FALSE(AmountFromDecimal("").has_value());
  EXPECT_FALSE(AmountFromDecimal("-1").has_value());
  // 2^128 is one too many; 2^128 - 1, just below, must survive the round trip.
  EXPECT_FALSE(AmountFromDecimal("340282366920938463463374607431768211456").has_value());
  EXPECT_EQ(AmountToDecimal(*AmountFromDecimal("340282366920938463463374607431768211455")),
            "340282366920938463463374607431768211455");
  EXPECT_FALSE(AddAmounts(~Amount{0}, 1).has_value());
}

}  // namespace
}  // namespace devchain
