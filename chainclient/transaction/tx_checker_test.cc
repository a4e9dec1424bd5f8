/*
 * Tests the checker against one sound transaction that the real client builds from a fake node's
 * replies. The suite setup makes the accounts and that transaction once; the tests then copy it,
 * damage the copy in a chosen way and look for the finding that should follow. Some tests compare
 * only part of a text, others the exact rules and their order, and the last one covers the name
 * and entry rules without any transaction.
 */
#include "chainclient/transaction/tx_checker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/transaction/account.h"
#include "crypto/crypto_client.h"
#include "wire/txhash/txhash.h"

namespace chainclient {
namespace {

using fake::FakeNode;

Account NewAccount() {
  auto mnemonic = crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageEnglish);
  // ASSERT macros return without a value, so a helper that returns one can only use EXPECT.
  EXPECT_TRUE(mnemonic);
  auto acc = RetrieveAccount(*mnemonic, crypto::kLanguageEnglish);
  EXPECT_TRUE(acc);
  return *acc;
}

// Signs `digest` with `account`'s key.
std::string SignWith(const Account& account, const std::string& digest) {
  auto suite = GetCryptoClient();
  auto key = suite->GetEcdsaPrivateKeyFromJsonStr(account.PrivateKey);
  EXPECT_TRUE(key);
  auto sig = suite->SignECDSA(*key, digest);
  EXPECT_TRUE(sig);
  return *sig;
}

// One problem containing `part` is enough. Further problems are allowed, because a single change
// to a transaction often breaks several checks.
bool Mentions(const std::vector<std::string>& problems, const std::string& part) {
  for (const auto& p : problems) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

// The static members are shared by the tests of this suite, so a test must copy good_ before
// changing it.
class TxCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ResetInstanceForTesting(CommConfig{});
    signer_ = new Account(NewAccount());
    other_ = new Account(NewAccount());
    auto node = FakeNode::Start();
    // Offers the client a single input of 10 to spend, on top of the default reply.
    node->OnPreExecWithSelectUTXO(
        [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = FakeNode::DefaultPreExecReply(req);
          resp->mutable_response()->set_gas_used(1);
          auto* utxo = resp->mutable_utxooutput()->add_utxolist();
          // The amount is the raw magnitude byte for 10, while the total below is decimal text.
          // Both must name the same sum.
          utxo->set_amount("\x0a");
          utxo->set_toaddr(req.address());
          utxo->set_reftxid(std::string(32, '\x01'));
          resp->mutable_utxooutput()->set_totalselected("10");
          return grpc::Status::OK;
        });
    auto client = XClient::New(node->address());
    auto result =
        (*client)->InvokeWasmContract(*signer_, "trovexacon", "createGoods", {}, {WithNotPost()});
    ASSERT_TRUE(result.tx);
    // Copied so that the transaction outlives `result`, which ends with this function.
    good_ = new pb::Transaction(*result.tx->Tx);
  }
  static void TearDownTestSuite() {
    delete good_;
    delete signer_;
    delete other_;
    ResetInstanceForTesting(std::nullopt);
  }

  static Account* signer_;
  static Account* other_;
  static pb::Transaction* good_;
};

// Static members that are not inline need these definitions outside the class; SetUpTestSuite
// fills them.
Account* TxCheckerTest::signer_ = nullptr;
Account* TxCheckerTest::other_ = nullptr;
pb::Transaction* TxCheckerTest::good_ = nullptr;

TEST_F(TxCheckerTest, ASoundTransactionPasses) {
  EXPECT_TRUE(CheckTransaction(*good_).empty());
  // The same transaction after a round trip through its binary form, which must not alter the
  // verdict.
  EXPECT_TRUE(CheckTransactionBytes(good_->SerializeAsString()).empty());
}

TEST_F(TxCheckerTest, FindsTheFaultsANodeWouldRefuse) {
  struct Case {
    std::string name;
    std::function<void(pb::Transaction&)> mutate;
    std::string expected;  // a part of one reported problem
  };
  // Where a change disturbs more than one check, `expected` names the finding that the case is
  // about. Changing an amount, for instance, also breaks the signatures and the ID. The missing
  // signature case adds a second auth_require entry beside one signature, hence "1
  // auth_require_signs for 2".
  const std::vector<Case> cases = {
      {"amount changed after signing",
       [](pb::Transaction& tx) { tx.mutable_tx_outputs(0)->set_amount("\x08"); },
       "signature does not verify"},
      {"amount changed and the ID recomputed",
       [](pb::Transaction& tx) {
         // The sound transaction balances at 10 and the changed one sums to 9 with 8 here, so this
         // output held 9 and the others hold 1.
         tx.mutable_tx_outputs(0)->set_amount("\x08");
         // Recomputing the ID removes the ID finding, but the balance still fails.
         tx.set_txid(*wire::MakeTxId(tx));
       },
       "inputs sum to 10 but outputs to 9"},
      {"txid of another transaction",
       [](pb::Transaction& tx) { tx.set_txid(std::string(32, '\x00')); },
       "is not the transaction's ID"},
      {"signed by another key over the right digest",
       [](pb::Transaction& tx) {
         const std::string digest = *wire::MakeTxDigestHash(tx);
         // Both lists get valid signatures by the other account, so verification succeeds and what
         // remains is that the initiator is not among the signers.
         for (auto* list : {tx.mutable_initiator_signs(), tx.mutable_auth_require_signs()}) {
           list->Mutable(0)->set_publickey(other_->PublicKey);
           list->Mutable(0)->set_sign(SignWith(*other_, digest));
         }
         // Must follow the new signatures, because the ID covers them.
         tx.set_txid(*wire::MakeTxId(tx));
       },
       "did not sign"},
      {"public key swapped under the signature",
       [](pb::Transaction& tx) { tx.mutable_initiator_signs(0)->set_publickey(other_->PublicKey); },
       "initiator_signs[0]: signature does not verify"},
      {"public key text unreadable",
       [](pb::Transaction& tx) { tx.mutable_auth_require_signs(0)->set_publickey("nonsense"); },
       "auth_require_signs[0]: public key cannot be read"},
      {"missing auth_require signature",
       [](pb::Transaction& tx) { tx.add_auth_require("SomeoneElse"); },
       "1 auth_require_signs for 2 auth_require entries"},
      {"no initiator signature", [](pb::Transaction& tx) { tx.clear_initiator_signs(); },
       "did not sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one mutation cannot leak into the next.
    pb::Transaction tx = *good_;
    c.mutate(tx);
    auto problems = CheckTransaction(tx);
    EXPECT_TRUE(Mentions(problems, c.expected)) << ::testing::PrintToString(problems);
  }
}

TEST_F(TxCheckerTest, PostTxRequests) {
  pb::TxStatus status;
  status.set_bcname("xuper");
  status.set_txid(good_->txid());
  status.set_status(pb::UNCONFIRM);
  *status.mutable_tx() = *good_;
  // No chain is set in the default options, so the bcname is not judged here.
  EXPECT_TRUE(CheckPostTxRequestBytes(status.SerializeAsString()).empty());

  // Two faults at once: with first_only off, both must be reported from one call.
  status.set_status(pb::CONFIRM);
  status.set_txid("other");
  auto problems = CheckPostTxRequestBytes(status.SerializeAsString());
  EXPECT_TRUE(Mentions(problems, "is not UNCONFIRM"));
  EXPECT_TRUE(Mentions(problems, "the status txid differs"));

  // In the protobuf wire format a set high bit means another byte follows, so these three bytes
  // are a field tag that breaks off.
  EXPECT_FALSE(CheckPostTxRequestBytes("\xff\xff\xff").empty());
  // The first byte announces a length-delimited field 1, and its length then breaks off.
  EXPECT_FALSE(CheckTransactionBytes("\x0a\xff").empty());
  EXPECT_EQ(AuthRequireAddress("XC1111111111111111@xuper/Addr"), "Addr");
  EXPECT_EQ(AuthRequireAddress("Addr"), "Addr");
}

// One walk, one order: the order in which the local chain refuses. It keeps the first finding;
// the tests and trovexacon-tx show them all.
TEST_F(TxCheckerTest, FindingsComeInTheNodesOrderAndTheFirstCanEndTheWalk) {
  pb::TxStatus status;
  status.set_bcname("other");
  status.set_txid(good_->txid());
  status.set_status(pb::UNCONFIRM);
  pb::Transaction* tx = status.mutable_tx();
  *tx = *good_;
  // Only the copy in initiator_signs is damaged; the one in auth_require_signs stays valid, so the
  // auth_require check adds no finding.
  tx->mutable_initiator_signs(0)->mutable_sign()->back() ^= 0x01;
  tx->set_txid(std::string(32, '\x00'));

  TxCheckOptions all;
  all.chain = "xuper";
  std::vector<TxRule> rules;
  for (const auto& f : FindTxFaults(status, all)) rules.push_back(f.rule);
  // The chain comes first, then the damaged signature, then the initiator left without a verified
  // signer. The two kId findings differ: the txid is not the recomputed ID, and the status still
  // carries the old txid.
  EXPECT_EQ(rules, (std::vector<TxRule>{TxRule::kChain, TxRule::kSignature, TxRule::kSigner,
                                        TxRule::kId, TxRule::kId}));

  TxCheckOptions first = all;
  first.first_only = true;
  auto found = FindTxFaults(status, first);
  // The other four findings of the same request must be absent, as the walk ended at the chain.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "chain 'other' does not exist");

  // A body still to be endorsed carries no signatures.
  TxCheckOptions body;
  body.signed_tx = false;
  // The signed transaction serves as the wrong input here. The exact count also shows that the
  // missing signer checks add nothing in this mode.
  found = FindTxFaults(*good_, body);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rule, TxRule::kMalformed);
  EXPECT_EQ(found[0].text, "the body to endorse is already signed");
}

// A verifier's own key reader is asked for every signature's key and its verdicts hold as
// those of keys read afresh: a kept key still verifies each signature, and a key it cannot
// read is reported in the same words.
TEST_F(TxCheckerTest, KeysFromTheVerifiersReaderAreUsedForEverySignature) {
  int reads = 0;
  TxCheckOptions kept;
  // Counts its calls and otherwise reads the key as the checker does by default, so any difference
  // in the findings would come from using the callback.
  kept.public_key = [&](std::string_view text) {
    ++reads;
    return crypto::PublicKey::FromJson(text);
  };
  EXPECT_TRUE(FindTxFaults(*good_, kept).empty());
  // The initiator's signature stands in both lists and is verified once.
  EXPECT_EQ(reads, 1);

  pb::Transaction forged = *good_;
  forged.mutable_initiator_signs(0)->mutable_sign()->back() ^= 0x01;
  // The first finding is compared because a forged signature is reported ahead of what follows
  // from it.
  EXPECT_EQ(FindTxFaults(forged, kept).front().text, FindTxFaults(forged).front().text);

  TxCheckOptions unreadable;
  // Refuses any key, so the signatures in both lists fail; the initiator's list is walked first
  // and gives the front finding.
  unreadable.public_key = [](std::string_view) -> common::Result<crypto::PublicKey> {
    return common::Fail("no such key");
  };
  auto found = FindTxFaults(*good_, unreadable);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().rule, TxRule::kSignature);
  // The text is built in three layers: the list and index, the checker's own words, and the
  // reader's error.
  EXPECT_EQ(found.front().text, "initiator_signs[0]: public key cannot be read: no such key");
}

// The rules the local chain and the client share: contract-account names and the parts
// of an auth_require entry.
TEST(TxRules, ContractAccountNamesAndAuthRequireParts) {
  struct Case {
    const char* name;
    bool contract_account;
  };
  // The third name has fifteen digits and is one byte short. The Arabic-Indic digits take two
  // bytes each, which makes that name 20 bytes long, so it passes the length test and is refused
  // at its first digit.
  const Case names[] = {
      {"XC1234567890123456", true},
      {"XC1234567890123456@xuper", true},
      {"XC123456789012345", false},
      {"xC1234567890123456", false},
      {"XC12345678901234a6", false},
      {"XC١٢34567890123456", false},  // Arabic-Indic digits
      {"", false},
  };
  for (const Case& c : names)
    EXPECT_EQ(IsContractAccountName(c.name), c.contract_account) << c.name;
  EXPECT_EQ(AuthRequireAddress("XC1234567890123456@xuper/addr"), "addr");
  EXPECT_EQ(AuthRequireAccount("XC1234567890123456@xuper/addr"), "XC1234567890123456@xuper");
  EXPECT_EQ(AuthRequireAddress("addr"), "addr");
  // Without a slash the whole entry is the address and the account part is empty.
  EXPECT_EQ(AuthRequireAccount("addr"), "");
}

}  // namespace
}  // namespace chainclient
