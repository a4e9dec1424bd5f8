/*
 * Runs signTx and GenCompleteTx on proposals pre-executed against a fake node and checks
 * signatures, digest, transaction id and result record. PreExecuted fetches the node's reply, so a
 * handler that changes this reply has to be installed before it is called. The proposal reaches
 * the client, the request and, through the request, the account by pointer, so these stay in the
 * fixture while a test holds its proposal. A later edit of account_ is therefore seen when the
 * proposal signs.
 */
#include "chainclient/transaction/sign.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chainclient/transaction/account.h"
#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/request.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/transaction/tx_checker.h"
#include "crypto/crypto_client.h"
#include "wire/txhash/txhash.h"

namespace chainclient {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so work
// only in void functions. A failed retrieval is recorded and yields an empty account.
Account NewAccount(crypto::Suite suite) {
  auto mnemonic = crypto::NewAccountMnemonic(suite, crypto::kLanguageEnglish);
  EXPECT_TRUE(mnemonic) << mnemonic.error().text();
  auto acc = RetrieveAccount(*mnemonic, crypto::kLanguageEnglish);
  EXPECT_TRUE(acc) << acc.error().text();
  return acc ? *acc : Account{};
}

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(CommConfig{}); }
  void TearDown() override { ResetInstanceForTesting(std::nullopt); }

  // Can run again within a test: SetUp calls it with the defaults, and a second call replaces the
  // node, client and account. The configuration goes in first so that the client and account are
  // created with it in place.
  void Configure(const CommConfig& cfg) {
    ResetInstanceForTesting(cfg);
    node_ = fake::FakeNode::Start();
    ASSERT_TRUE(node_);
    auto client = XClient::New(node_->address());
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    // Derived once for the whole test program, during the first SetUp and thus under the default
    // configuration. Tests get a copy in account_, so changing that copy does not affect later
    // tests.
    static const Account xchain = NewAccount(crypto::Suite::kXchain);
    account_ = xchain;
  }

  // A proposal over the fake node, pre-executed there.
  std::unique_ptr<Proposal> PreExecuted(std::vector<RequestOption> options = {}) {
    auto req = NewInvokeContractRequest(&account_, "wasm", "trovexacon", "createGoods",
                                        {{"id", "7"}, {"desc", "apples"}}, options);
    EXPECT_TRUE(req) << req.error().text();
    // Storing a new request destroys the previous one, so a proposal from an earlier call must not
    // be used after this point. The loop in ResultRecord keeps to this, since its proposal dies at
    // the end of each pass.
    request_ = std::make_unique<Request>(*req);
    auto p = Proposal::NewProposal(client_.get(), request_.get(), &client_->cfg());
    EXPECT_TRUE(p) << p.error().text();
    auto st = (*p)->PreExecWithSelectUtxo();
    EXPECT_TRUE(st) << st.error().text();
    return std::move(*p);
  }

  std::unique_ptr<fake::FakeNode> node_;
  std::unique_ptr<XClient> client_;
  Account account_;
  std::unique_ptr<Request> request_;
};

TEST_F(SignTest, BothSignatureListsHoldTheInitiatorsSignatureAndTheIdCoversThem) {
  auto p = PreExecuted();
  auto tx = p->genTx();
  ASSERT_TRUE(tx) << tx.error().text();
  // Taken before any signature exists; equality with signTx's result then shows that the signature
  // lists are not part of the digest.
  auto digest_before = wire::MakeTxDigestHash(*tx);
  ASSERT_TRUE(digest_before);

  auto digest = p->signTx(*tx);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, *digest_before);
  EXPECT_EQ(digest->size(), 32u);

  ASSERT_EQ(tx->initiator_signs_size(), 1);
  ASSERT_EQ(tx->auth_require_signs_size(), 1);
  EXPECT_EQ(tx->initiator_signs(0).publickey(), account_.PublicKey);
  // Comparing the serialized messages covers every field at once, not just key and signature.
  EXPECT_EQ(tx->initiator_signs(0).SerializeAsString(),
            tx->auth_require_signs(0).SerializeAsString());
  auto ok = crypto::VerifySignature(account_.PublicKey, *digest, tx->initiator_signs(0).sign());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // Recomputed over the signed transaction, so an id set before the signatures were added would
  // not match.
  auto id = wire::MakeTxId(*tx);
  ASSERT_TRUE(id);
  EXPECT_EQ(tx->txid(), *id);
  for (const auto& problem : CheckTransaction(*tx)) ADD_FAILURE() << problem;

  // Signing again replaces the initiator's list and appends to the other.
  auto again = p->signTx(*tx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *digest);
  EXPECT_EQ(tx->initiator_signs_size(), 1);
  EXPECT_EQ(tx->auth_require_signs_size(), 2);
}

TEST_F(SignTest, AnEndorsementAlreadyAttachedStaysFirstAndLeavesTheDigest) {
  auto p = PreExecuted();
  auto tx = p->genTx();
  ASSERT_TRUE(tx);
  // Computed before the foreign signature is attached, so the comparison below covers both that
  // signature and the one signTx adds.
  auto unsigned_digest = wire::MakeTxDigestHash(*tx);
  pb::SignatureInfo endorser;
  endorser.set_publickey("endorser-key");
  endorser.set_sign("endorser-sign");
  *tx->add_auth_require_signs() = endorser;

  auto digest = p->signTx(*tx);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, *unsigned_digest);
  ASSERT_EQ(tx->auth_require_signs_size(), 2);
  EXPECT_EQ(tx->auth_require_signs(0).publickey(), "endorser-key");
  EXPECT_EQ(tx->auth_require_signs(1).publickey(), account_.PublicKey);
  ASSERT_EQ(tx->initiator_signs_size(), 1);
  EXPECT_EQ(tx->initiator_signs(0).publickey(), account_.PublicKey);
}

TEST_F(SignTest, ResultRecord) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = fake::FakeNode::DefaultPreExecReply(req);
        auto* r = resp->mutable_response();
        r->clear_responses();
        // Three distinct bodies make the choice visible: only the last, "reply 3", may reach the
        // record.
        for (int i = 1; i <= 3; ++i) {
          auto* cr = r->add_responses();
          cr->set_status(200);
          cr->set_body("reply " + std::to_string(i));
        }
        r->set_gas_used(42);
        // Large enough for both cases: the second spends the most, fee 10 plus gas 42, which is 52
        // of 100.
        resp->mutable_utxooutput()->set_totalselected("100");
        return grpc::Status::OK;
      });
  struct Case {
    std::vector<RequestOption> options;
    std::string bcname;
    std::string fee;
  };
  const Case cases[] = {
      {{}, "xuper", ""},
      {{WithBcname("goodschain"), WithFee("10")}, "goodschain", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bcname);
    auto p = PreExecuted(c.options);
    auto record = p->GenCompleteTx();
    ASSERT_TRUE(record) << record.error().text();
    ASSERT_TRUE(record->Tx);
    ASSERT_TRUE(record->ContractResponse);
    EXPECT_EQ(record->ContractResponse->body(), "reply 3");
    EXPECT_EQ(record->Bcname, c.bcname);
    EXPECT_EQ(record->Fee, c.fee);  // the option only: gas is not in it
    EXPECT_EQ(record->GasUsed, 42);
    auto digest = wire::MakeTxDigestHash(*record->Tx);
    ASSERT_TRUE(digest);
    EXPECT_EQ(record->DigestHash, *digest);
    EXPECT_FALSE(record->Tx->txid().empty());
    // GenCompleteTx leaves the proposal's own record to Build.
    EXPECT_FALSE(p->tx);
  }
}

TEST_F(SignTest, NoContractResponseWhenThePreExecutionListsNone) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = fake::FakeNode::DefaultPreExecReply(req);
        // Without a response part gasUsedOf yields 0, so no gas is charged and completion still
        // has to succeed.
        resp->clear_response();
        return grpc::Status::OK;
      });
  auto p = PreExecuted();
  auto record = p->GenCompleteTx();
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_FALSE(record->ContractResponse);
  EXPECT_EQ(record->GasUsed, 0);
}

TEST_F(SignTest, Failures) {
  {
    SCOPED_TRACE("no pre-execution reply");
    auto p = PreExecuted();
    // genTx would read a missing reply as an empty one, so the expected refusal has to come from
    // GenCompleteTx itself.
    p->preResp.reset();
    auto record = p->GenCompleteTx();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().text(), "proposal preResp can not be nil");
  }
  {
    SCOPED_TRACE("a key text that cannot be read gives the suite's error");
    auto p = PreExecuted();
    // The JSON lacks its closing brace. Changing the key after pre-execution is enough, because it
    // is read only when the transaction is completed.
    account_.PrivateKey = common::Secret("{\"Curvname\":\"P-256\"");
    auto record = p->GenCompleteTx();
    ASSERT_FALSE(record);
    // The expected text is taken from the suite itself, so the test holds whatever wording the
    // suite uses.
    auto suite_error = GetCryptoClient()->GetEcdsaPrivateKeyFromJsonStr(account_.PrivateKey);
    ASSERT_FALSE(suite_error);
    EXPECT_EQ(record.error().text(), suite_error.error().text());
    // Gives the following block a usable key again.
    account_ = NewAccount(crypto::Suite::kXchain);
  }
  {
    SCOPED_TRACE("text that is not UTF-8 cannot be hashed");
    auto p = PreExecuted();
    auto tx = p->genTx();
    ASSERT_TRUE(tx);
    // The bytes 0xff and 0xfe never occur in valid UTF-8. They are set after genTx so that only
    // the hashing step meets them.
    tx->set_initiator("\xff\xfe");
    auto digest = p->signTx(*tx);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text(), "tx convert fail");
    // Hashing comes before signing, so a failed digest leaves no signature behind.
    EXPECT_EQ(tx->initiator_signs_size(), 0);
  }
}

TEST_F(SignTest, TheGmSuiteSignsWhenConfigured) {
  CommConfig cfg;
  cfg.SetGMCrypto();
  Configure(cfg);
  // Configure has just put the default suite's account back, so the GM account must be assigned
  // after it.
  account_ = NewAccount(crypto::Suite::kGm);
  auto p = PreExecuted();
  auto record = p->GenCompleteTx();
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_NE(record->Tx->initiator_signs(0).publickey().find("SM2-P-256"), std::string::npos);
  for (const auto& problem : CheckTransaction(*record->Tx)) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace chainclient
