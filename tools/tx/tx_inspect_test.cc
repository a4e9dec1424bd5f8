// Reading a transaction in its three input forms and the refusals of input that is none, the
// inspection of a sound transaction under both digest rule sets, and the verdicts on the
// layouts a node takes or refuses, each against the local chain's. Tampered transactions are
// inspected in tx_e2e_test against what the local chain accepted.
#include "tools/tx/tx_inspect.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/hex.h"
#include "devchain/node.h"
#include "devchain/testing/tx_builder.h"
#include "devchain/tx_checks.h"
#include "wire/txhash/txhash.h"

namespace tools {
namespace {

// Builds a balanced transaction: 1000 in, 100 to "$" and 900 back to the signer. Amounts are
// big-endian bytes, so 0x03 0xe8 is 3 * 256 + 232 = 1000 and 0x03 0x84 is 3 * 256 + 132 = 900. The
// tests below start from this and spoil one thing at a time.
pb::Transaction SignedTx(int version, const devchain::testing::Signer& signer) {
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
  // Signing comes last because the signatures and the ID depend on the fields set above.
  devchain::testing::SignTx(tx, signer);
  return tx;
}

// The signer is created at the first call and shared by the later ones, so transactions from this
// overload have the same initiator.
pb::Transaction SignedTx(int version) {
  static const auto signer = devchain::testing::NewSigner();
  return SignedTx(version, signer);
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
  // The white space in the fourth case falls between digits and at both ends, and must not count
  // toward the pairs. Empty input in kAuto has no digits, so it is not taken as hex and is refused
  // by the check that follows the decoding. The halved transaction is still binary and fails in
  // the protobuf parser.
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
    // Reads the result only where success was expected, so an unexpected success is reported once,
    // by the line above.
    if (read && c.ok) {
      EXPECT_EQ(read->txid(), tx.txid());
    }
  }
}

TEST(TxInspectTest, SoundTransactionPassesUnderBothRuleSets) {
  // Versions 1 and 3 lie on either side of the switch from JSON to binary digest rules, which
  // comes at 3.
  for (int version : {1, 3}) {
    SCOPED_TRACE(version);
    const auto r = InspectTransaction(SignedTx(version));
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(r.failures.empty()) << r.failures.front();
    EXPECT_TRUE(r.id_matches);
    EXPECT_EQ(r.id_hex, r.txid_hex);
    // 64 hex digits are a digest of 32 bytes.
    EXPECT_EQ(r.digest_hex.size(), 64u);
    EXPECT_NE(r.rules.find(version >= 3 ? "binary" : "JSON"), std::string::npos);
    EXPECT_EQ(r.message_json.rfind("{\"txid\":", 0), 0u) << r.message_json;
    // One initiator signature and one auth_require signature.
    ASSERT_EQ(r.signers.size(), 2u);
    const std::string report = FormatInspection(r);
    EXPECT_NE(report.find("result: every check passed"), std::string::npos) << report;
    EXPECT_NE(report.find("(matches the id)"), std::string::npos);
  }
}

// The transaction is changed after signing and not signed again, so three checks fail together:
// the ID, the balance and the signatures. The first output goes from 100 to 101 (0x65), which
// makes 101 + 900 = 1001 against inputs of 1000.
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

// Checks the exact error texts, so that each refusal is known to come from the intended check. The
// oversized inputs are one step past their limits. Zero bytes are neither digits nor white space,
// so kAuto takes them as binary; the '0' characters are hex in either form. Their count,
// 134217730, is even and below the limit of 167772160 on hex text, which leaves the digit limit as
// the one that refuses them.
TEST(TxInspectTest, InputThatIsNoTransactionIsNamed) {
  const std::string too_large =
      "the input is larger than 67108864 bytes, the largest transaction a node takes";
  const std::string too_many_digits =
      "the input is larger than 134217728 hex digits, the largest transaction a node takes";
  const struct {
    std::size_t size;  // the input: `size` times `fill`, or `text` when size is 0
    char fill;
    std::string text;
    TxForm form;
    std::string error;
  } cases[] = {
      {0, 0, "0a1g", TxForm::kHex, "the input has an invalid hex character, byte 0x67 at offset 3"},
      {0, 0, "0a 1", TxForm::kHex, "the input is not an even number of hex digits"},
      {0, 0, " \n", TxForm::kHex, "the input is empty"},
      {kMaxTransactionBytes + 1, '\0', "", TxForm::kAuto, too_large},
      {kMaxTransactionBytes + 1, '\0', "", TxForm::kBinary, too_large},
      {kMaxHexDigits + 2, '0', "", TxForm::kHex, too_many_digits},
      {kMaxHexDigits + 2, '0', "", TxForm::kAuto, too_many_digits},
  };
  for (const auto& c : cases) {
    auto read = ReadTransaction(c.size == 0 ? c.text : std::string(c.size, c.fill), c.form);
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_EQ(read.error().text(), c.error);
  }
  // The largest transaction is still read: the limit is on the size, not the content.
  pb::Transaction big = SignedTx(3);
  // Fills the message up to the limit exactly. The new field costs one byte of tag and four of
  // length besides its text: a length varint of four bytes covers 2097152 to 268435455, and the
  // text here is about 67 million bytes. The size is taken before the description is set, and the
  // next line confirms the sum.
  big.set_desc(std::string(kMaxTransactionBytes - big.ByteSizeLong() - 5, 'd'));  // tag, length
  ASSERT_EQ(big.ByteSizeLong(), kMaxTransactionBytes);
  EXPECT_TRUE(ReadTransaction(big.SerializeAsString(), TxForm::kBinary).has_value());
}

// The layouts a node takes or refuses, each judged by the tool and by the local chain's checks
// of a posted transaction: the same verdict, except where only the chain can know the answer.
TEST(TxInspectTest, ToolAndLocalChainJudgeEachLayoutAlike) {
  static const auto writer = devchain::testing::NewSigner();
  static const auto endorser = devchain::testing::NewSigner();
  static const auto stranger = devchain::testing::NewSigner();
  const std::string account = "XC1111111111111111@xuper";
  // The contract account allows the writer alone. The chain's checks are given this table while
  // the tool is not, which is the whole difference between their views.
  const devchain::AccountSigners accounts{{account, {writer.address}}};
  // Signs with the given signers in the given order, so that a case can put the endorser first or
  // leave a signature out. Old signatures are dropped before new ones are added, and the ID is set
  // last because it covers them.
  const auto sign_all = [](pb::Transaction& tx, const std::vector<devchain::testing::Signer>& auth,
                           const devchain::testing::Signer& initiator) {
    devchain::testing::ResetSigs(tx);
    const std::string digest = wire::MakeTxDigestHash(tx).value();
    *tx.add_initiator_signs() = devchain::testing::Sign(initiator, digest);
    for (const auto& s : auth) *tx.add_auth_require_signs() = devchain::testing::Sign(s, digest);
    tx.set_txid(wire::MakeTxId(tx).value());
  };
  // kPassesWithNote and kCannotTell are the outcomes where the chain may still refuse: the tool
  // either took the signer from the entry or found no entry to take it from.
  enum class Tool { kPasses, kPassesWithNote, kFails, kCannotTell };
  struct Case {
    const char* name;
    std::function<void(pb::Transaction&)> change;
    Tool tool;
    std::string finding;  // a part of the tool's failure or open question
    pb::XChainErrorEnum chain;
  };
  const std::vector<Case> cases = {
      {"a sound transaction", [](pb::Transaction&) {}, Tool::kPasses, "", pb::SUCCESS},
      {"coinbase: a node makes these, and refuses one that is posted",
       [&](pb::Transaction& tx) {
         // The transaction is signed again after the flag is set, so that the flag is its only
         // fault.
         tx.set_coinbase(true);
         devchain::testing::ResetSigs(tx);
         devchain::testing::SignTx(tx, writer);
       },
       Tool::kFails, "coinbase and autogen transactions are made by the node",
       pb::VALIDATE_ERROR},
      {"autogen",
       [&](pb::Transaction& tx) {
         tx.set_autogen(true);
         devchain::testing::ResetSigs(tx);
         devchain::testing::SignTx(tx, writer);
       },
       Tool::kFails, "coinbase and autogen transactions are made by the node",
       pb::VALIDATE_ERROR},
      {"compliance checks without the fee: the endorser's signature first, no entry of its own",
       [&](pb::Transaction& tx) {
         // The entry names the writer, whose signature is second in the list behind the
         // endorser's, so this passes only when signatures are not matched by position.
         tx.set_version(1);
         sign_all(tx, {endorser, writer}, writer);
       },
       Tool::kPasses, "", pb::SUCCESS},
      {"compliance checks without the fee, the initiator's signature missing",
       [&](pb::Transaction& tx) {
         // The writer has signed as initiator, but that signature is in the other list and does
         // not back the auth_require entry.
         tx.set_version(1);
         sign_all(tx, {endorser}, writer);
       },
       Tool::kFails, "auth_require entry " + writer.address + " has no signature",
       pb::TX_SIGN_ERROR},
      {"a contract account initiates, as the service lays it out: its entry names its signer",
       [&](pb::Transaction& tx) {
         tx.set_initiator(account);
         // The entry has the form account/address, from which the tool takes the signer.
         tx.set_auth_require(0, account + "/" + writer.address);
         sign_all(tx, {writer}, writer);
       },
       Tool::kPassesWithNote,
       "the auth_require entry " + account + "/" + writer.address + " names " + writer.address +
           " to sign for the contract account " + account +
           "; whether the account allows it is known only to the chain",
       pb::SUCCESS},
      {"a contract account initiates, its entry naming a signer the account does not allow",
       [&](pb::Transaction& tx) {
         // The tool believes the entry and passes with a note; the chain looks at the account's
         // signers, does not find the stranger and refuses.
         tx.set_initiator(account);
         tx.set_auth_require(0, account + "/" + stranger.address);
         sign_all(tx, {stranger}, stranger);
       },
       Tool::kPassesWithNote, "names " + stranger.address + " to sign for the contract account",
       pb::RWACL_INVALID_ERROR},
      {"a contract account initiates, signed by an address it allows that no entry names for it",
       [&](pb::Transaction& tx) {
         // The entry left over from SignedTx is the writer's plain address, which says nothing
         // about the account, so the tool leaves the question open. The chain knows the writer is
         // allowed and accepts.
         tx.set_initiator(account);
         sign_all(tx, {writer}, writer);
       },
       Tool::kCannotTell,
       "whether " + writer.address + " may sign for the contract account " + account +
           " is known only to the chain",
       pb::SUCCESS},
      {"a contract account initiates, signed by an address it does not allow",
       [&](pb::Transaction& tx) {
         // For the tool this is the same situation as the case before; only the chain's answer
         // differs.
         tx.set_initiator(account);
         tx.set_auth_require(0, stranger.address);
         sign_all(tx, {stranger}, stranger);
       },
       Tool::kCannotTell,
       "whether " + stranger.address + " may sign for the contract account " + account,
       pb::RWACL_INVALID_ERROR},
      {"a contract account initiates with no signature at all",
       [&](pb::Transaction& tx) {
         tx.set_initiator(account);
         tx.set_auth_require(0, account + "/" + writer.address);
         devchain::testing::ResetSigs(tx);
         // With nothing signed, the ID is still computed for the changed transaction, so that a
         // stale txid adds no fault of its own.
         tx.set_txid(wire::MakeTxId(tx).value());
       },
       Tool::kFails, "no initiator signature from a signer of " + account,
       pb::RWACL_INVALID_ERROR},
      {"no initiator: no address is named to sign for the transaction and pay for it",
       [&](pb::Transaction& tx) {
         tx.clear_initiator();
         devchain::testing::ResetSigs(tx);
         devchain::testing::SignTx(tx, writer);
       },
       Tool::kFails, "no initiator", pb::VALIDATE_ERROR},
      {"an input amount with a leading zero byte",
       [&](pb::Transaction& tx) {
         // The value is still 1000, so the balance holds and only the encoding is wrong. The
         // explicit length is needed because a plain C string would end at the leading zero byte.
         tx.mutable_tx_inputs(0)->set_amount(std::string("\x00\x03\xe8", 3));
         devchain::testing::ResetSigs(tx);
         devchain::testing::SignTx(tx, writer);
       },
       Tool::kFails, "tx_inputs[0]: the amount has a leading zero byte (not minimal)",
       pb::VALIDATE_ERROR},
      {"an output amount with a leading zero byte",
       [&](pb::Transaction& tx) {
         // Still 100, for the same reason.
         tx.mutable_tx_outputs(0)->set_amount(std::string("\x00\x64", 2));
         devchain::testing::ResetSigs(tx);
         devchain::testing::SignTx(tx, writer);
       },
       Tool::kFails, "tx_outputs[0]: the amount has a leading zero byte (not minimal)",
       pb::VALIDATE_ERROR},
      {"more signatures than one transaction may carry",
       [&](pb::Transaction& tx) {
         // The loop ends at 65 signatures, one over the limit of 64. The copies are valid and the
         // digest does not cover them, so only the ID has to be computed again.
         const pb::SignatureInfo sig = tx.initiator_signs(0);
         while (tx.auth_require_signs_size() <= chainclient::kMaxSignaturesPerList) {
           *tx.add_auth_require_signs() = sig;
         }
         tx.set_txid(wire::MakeTxId(tx).value());
       },
       Tool::kFails, "at most 64 signatures in each list and 64 entries are accepted",
       pb::VALIDATE_ERROR},
      {"more auth_require entries than one transaction may carry",
       [&](pb::Transaction& tx) {
         // Ends at 65 entries, which all name the writer, so that one signature backs each of them
         // and the number is the only fault.
         while (tx.auth_require_size() <= chainclient::kMaxAuthRequireEntries) {
           tx.add_auth_require(writer.address);
         }
         devchain::testing::ResetSigs(tx);
         devchain::testing::SignTx(tx, writer);
       },
       Tool::kFails, "65 auth_require entries", pb::VALIDATE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Transaction tx = SignedTx(3, writer);
    c.change(tx);

    const auto r = InspectTransaction(tx);
    const std::string report = FormatInspection(r);
    switch (c.tool) {
      case Tool::kPasses:
        // Notes do not affect the exit status, so their absence has to be checked separately.
        EXPECT_TRUE(r.failures.empty() && r.undecided.empty() && r.notes.empty()) << report;
        EXPECT_EQ(InspectionExitStatus(r), 0);
        break;
      case Tool::kPassesWithNote:
        EXPECT_TRUE(r.failures.empty() && r.undecided.empty()) << report;
        EXPECT_NE(report.find("note: "), std::string::npos) << report;
        EXPECT_NE(report.find(c.finding), std::string::npos) << report;
        EXPECT_NE(report.find("result: every check passed, with what the notes say"),
                  std::string::npos)
            << report;
        EXPECT_EQ(InspectionExitStatus(r), 0);
        break;
      case Tool::kFails:
        // The finding is looked for in the whole report, while the status shows that it counted as
        // a failure.
        EXPECT_NE(report.find("FAILED: "), std::string::npos) << report;
        EXPECT_NE(report.find(c.finding), std::string::npos) << report;
        EXPECT_EQ(InspectionExitStatus(r), 1);
        break;
      case Tool::kCannotTell:
        // An open question must not be mixed with failures, since a single failure would turn
        // status 3 into 1.
        EXPECT_TRUE(r.failures.empty()) << report;
        EXPECT_NE(report.find("CANNOT CHECK OFFLINE: " + c.finding), std::string::npos) << report;
        EXPECT_NE(report.find("result: every check that can be made offline passed"),
                  std::string::npos)
            << report;
        EXPECT_EQ(InspectionExitStatus(r), 3);
        break;
    }

    devchain::TxFacts facts;
    // `settings` holds a pointer to `accounts`, which has to outlive the check.
    const devchain::CheckSettings settings{"xuper", &accounts, true, nullptr};
    const auto chain = devchain::CheckWithoutLedger(devchain::testing::StatusOf(tx), settings,
                                                    &facts);
    // Compares names rather than numbers so that a mismatch prints readably.
    EXPECT_EQ(devchain::ErrorName(chain.code), devchain::ErrorName(c.chain)) << chain.reason;
    // For failures the chain's reason must contain the same wording as the tool's report. In the
    // other outcomes the tool's text speaks of what it cannot know, which the chain has no cause
    // to say.
    if (c.tool == Tool::kFails) {
      EXPECT_NE(chain.reason.find(c.finding), std::string::npos) << chain.reason;
    }
  }
}

}  // namespace
}  // namespace tools
