// Reading a transaction in its three input forms, and the inspection of a sound transaction
// under both digest rule sets. Tampered transactions are inspected in tx_e2e_test against
// what the local chain accepted.
#include "tools/tx/tx_inspect.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "devchain/testing/tx_builder.h"

namespace tools {
namespace {

// Builds a balanced transaction: an input of 1000 (0x03e8, big-endian, 3 * 256 + 232) against
// outputs of 100 and 900. One signer is both the initiator and the sole auth_require entry, hence
// the two signer lines expected below. SignTx comes last because the signatures and the ID cover
// fields set before it.
pb::Transaction SignedTx(int version) {
  // Static, so every call shares one signer and its key is made once.
  static const auto signer = devchain::testing::NewSigner();
  pb::Transaction tx;
  auto* in = tx.add_tx_inputs();
  in->set_ref_txid(std::string(32, '\x07'));
  in->set_from_addr(signer.address);
  in->set_amount(std::string("\x03\xe8", 2));  // 1000
  auto* fee = tx.add_tx_outputs();
  fee->set_to_addr("$");
  fee->set_amount(std::string("\x64", 1));  // 100
  auto* change = tx.add_tx_outputs();
  change->set_to_addr(signer.address);
  change->set_amount(std::string("\x03\x84", 2));  // 900
  tx.set_nonce("n1");
  tx.set_timestamp(1700000000000000000);
  tx.set_version(version);
  tx.set_initiator(signer.address);
  tx.add_auth_require(signer.address);
  devchain::testing::SignTx(tx, signer);
  return tx;
}

TEST(TxInspectTest, ReadsBytesAndHexInEveryForm) {
  const pb::Transaction tx = SignedTx(3);
  const std::string bytes = tx.SerializeAsString();
  const std::string hex = common::Hex(bytes);
  struct Case {
    std::string input;
    TxForm form;
    bool ok;
  };
  // Auto must recognise both bytes and hex, a forced form must reject the other one, and an odd
  // digit count, empty input and a message cut in half must fail.
  const Case cases[] = {
      {bytes, TxForm::kAuto, true},
      {bytes, TxForm::kBinary, true},
      {hex, TxForm::kAuto, true},
      {" " + hex.substr(0, 10) + "\n" + hex.substr(10) + "\n", TxForm::kHex, true},
      {hex, TxForm::kBinary, false},  // hex text is not protobuf bytes
      {bytes, TxForm::kHex, false},
      {hex.substr(1), TxForm::kHex, false},  // odd number of digits
      {"", TxForm::kAuto, false},
      {bytes.substr(0, bytes.size() / 2), TxForm::kAuto, false},
  };
  for (const auto& c : cases) {
    auto read = ReadTransaction(c.input, c.form);
    EXPECT_EQ(read.has_value(), c.ok) << static_cast<int>(c.form) << " " << c.input.size();
    if (read && c.ok) {
      EXPECT_EQ(read->txid(), tx.txid());
    }
  }
}

TEST(TxInspectTest, SoundTransactionPassesUnderBothRuleSets) {
  // Versions 1 and 3 fall on either side of the change of rules at 3.
  for (int version : {1, 3}) {
    SCOPED_TRACE(version);
    const auto r = InspectTransaction(SignedTx(version));
    // The streamed front() is evaluated only when the check fails, so never on an empty list.
    EXPECT_TRUE(r.failures.empty()) << r.failures.front();
    EXPECT_TRUE(r.id_matches);
    EXPECT_EQ(r.id_hex, r.txid_hex);
    // A digest of 32 bytes gives 64 hex digits.
    EXPECT_EQ(r.digest_hex.size(), 64u);
    EXPECT_NE(r.rules.find(version >= 3 ? "binary" : "JSON"), std::string::npos);
    EXPECT_EQ(r.message_json.rfind("{\"txid\":", 0), 0u) << r.message_json;
    ASSERT_EQ(r.signers.size(), 2u);
    const std::string report = FormatInspection(r);
    EXPECT_NE(report.find("result: every check passed"), std::string::npos) << report;
    EXPECT_NE(report.find("(matches the id)"), std::string::npos);
  }
}

// Makes two changes after signing and expects three faults in one report, so the checker must not
// stop at the first. The replaced txid no longer equals the computed ID. The first output goes
// from 100 to 101 (0x65), so the outputs give 101 + 900 = 1001 against 1000, and the changed
// content also breaks the signature.
TEST(TxInspectTest, ReportNamesEachFailure) {
  pb::Transaction tx = SignedTx(3);
  tx.set_txid(std::string(32, '\0'));
  tx.mutable_tx_outputs(0)->set_amount(std::string("\x65", 1));
  const auto r = InspectTransaction(tx);
  const std::string report = FormatInspection(r);
  EXPECT_FALSE(r.id_matches);
  EXPECT_NE(report.find("(does NOT match the id)"), std::string::npos);
  EXPECT_NE(report.find("FAILED: txid 0000"), std::string::npos) << report;
  EXPECT_NE(report.find("FAILED: inputs sum to 1000 but outputs to 1001"), std::string::npos)
      << report;
  EXPECT_NE(report.find("FAILED: initiator_signs[0]: signature does not verify"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace tools
