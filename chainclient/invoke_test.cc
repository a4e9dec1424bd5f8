/*
 * Invokes a contract through a client connected to an in-process fake node, then checks which RPCs
 * went out and in what order, what the caller got back and how failures read. The fixture resets
 * the process-wide configuration, starts the node, connects a client and scripts a pre-execution
 * reply with enough funds to pay its gas. A test then swaps a handler, an option or the account's
 * key and usually calls Create(). The node records the requests it receives, so the posted
 * transaction can be compared with the one handed back.
 */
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
#include "chainclient/testing/test_support.h"
#include "chainclient/transaction/tx_checker.h"
#include "common/internal_failure.h"
#include "crypto/crypto_client.h"

namespace chainclient {
namespace {

constexpr char kPostTx[] = "/pb.Xchain/PostTx";
constexpr char kPreExec[] = "/pb.Xchain/PreExecWithSelectUTXO";

using testing_support::NewTestAccount;

// Generated on first use and kept for the process. The fixture copies it into account_, so a test
// can spoil its own copy without touching the account that later tests start from.
const Account& TestAccount() {
  static const Account account = NewTestAccount();
  return account;
}

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::in_place puts a default CommConfig into the optional, so the client made below starts
    // from defaults whatever an earlier test configured. TearDown passes nullopt to drop it again.
    ResetInstanceForTesting(std::optional<CommConfig>(std::in_place));
    node_ = fake::FakeNode::Start();
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use node_
    // and client_ without checking them.
    ASSERT_TRUE(node_);
    auto client = XClient::New(node_->address());
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    account_ = TestAccount();
    // A funded initiator paying 300 gas out of 1000.
    node_->OnPreExecWithSelectUTXO(
        [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = fake::FakeNode::DefaultPreExecReply(req);
          resp->mutable_response()->set_gas_used(300);
          auto* utxo = resp->mutable_utxooutput()->add_utxolist();
          // The amount is raw big-endian bytes: 0x03e8 is 3 * 256 + 232 = 1000, the same value
          // that totalselected gives below as decimal text. Change both together.
          utxo->set_amount(std::string("\x03\xe8", 2));
          utxo->set_toaddr(req.address());
          // A filler id of 32 bytes, the same length that TransportFailureOfThePost expects of a
          // txid.
          utxo->set_reftxid(std::string(32, '\x11'));
          resp->mutable_utxooutput()->set_totalselected("1000");
          return grpc::Status::OK;
        });
  }
  void TearDown() override { ResetInstanceForTesting(std::nullopt); }

  // The result carries error and tx side by side rather than one or the other: after a failed post
  // both are set, so tests check each of them.
  InvokeResult Create(std::vector<RequestOption> options = {}) {
    return client_->InvokeWasmContract(account_, "trovexacon", "createGoods",
                                       {{"id", "7"}, {"desc", "apples"}}, options);
  }

  // Members are destroyed in reverse order, so the client goes away before the node it talks to.
  std::unique_ptr<fake::FakeNode> node_;
  std::unique_ptr<XClient> client_;
  Account account_;
};

TEST_F(InvokeTest, PostsTheSignedTransactionTheNodeCanVerify) {
  auto result = Create();
  // The streamed text is evaluated only when the assertion fails, so the error is dereferenced
  // only when there is one.
  ASSERT_FALSE(result.error) << result.error->text();
  ASSERT_TRUE(result.tx);
  EXPECT_EQ(node_->Methods(), (std::vector<std::string>{kPreExec, kPostTx}));

  const auto calls = node_->Calls();
  ASSERT_EQ(calls.back().method, kPostTx);
  // The check runs on the bytes as they arrived, not on a parsed copy, and yields one entry per
  // problem so that a single run reports them all.
  for (const auto& problem : CheckPostTxRequestBytes(calls.back().request_bytes)) {
    ADD_FAILURE() << problem;
  }
  const auto posted = node_->PostTxRequests().at(0);
  EXPECT_EQ(posted.bcname(), "xuper");
  EXPECT_EQ(posted.status(), pb::UNCONFIRM);
  EXPECT_EQ(posted.txid(), result.tx->Tx->txid());
  EXPECT_FALSE(posted.has_header());
  EXPECT_EQ(posted.distance(), 0);
  // Comparing serialized forms covers the whole transaction, signatures included: the caller must
  // hold exactly what the node was sent.
  EXPECT_EQ(posted.tx().SerializeAsString(), result.tx->Tx->SerializeAsString());
  ASSERT_EQ(posted.tx().contract_requests_size(), 0);  // the default reply lists none
  EXPECT_EQ(result.tx->ContractResponse->body(), "ok");
}

// A nonzero code fails the call with either a name or, as for 18 and 99, the bare number in the
// text. Code 0 is success.
TEST_F(InvokeTest, PostTxResultCodes) {
  struct Case {
    int code;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {0, ""},
      {8, "Failed to post tx: TX_SIGN_ERROR"},
      {19, "Failed to post tx: TX_DUPLICATE_ERROR"},
      {40, "Failed to post tx: TX_VERIFICATION_ERROR"},
      {18, "Failed to post tx: 18"},
      {99, "Failed to post tx: 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The init capture copies the code, because the node keeps the handler and must not hold a
    // reference to the loop variable.
    node_->OnPostTx([code = c.code](const pb::TxStatus&, pb::CommonReply* reply) {
      reply->mutable_header()->set_error(static_cast<pb::XChainErrorEnum>(code));
      // The whole error text is compared below, so a log id leaking into the message would fail
      // the case.
      reply->mutable_header()->set_logid("ignored");
      return grpc::Status::OK;
    });
    auto result = Create();
    // The built transaction comes back either way.
    ASSERT_TRUE(result.tx);
    EXPECT_FALSE(result.tx->Tx->txid().empty());
    if (c.error.empty()) {
      EXPECT_FALSE(result.error) << result.error->text();
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->text(), c.error);
    }
  }
}

// The RPC fails after the request has arrived, so the node has a record of the transaction
// although the caller sees an error. UNAVAILABLE has to read as "Unavailable" in the text.
TEST_F(InvokeTest, TransportFailureOfThePost) {
  node_->OnPostTx([](const pb::TxStatus&, pb::CommonReply*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is restarting");
  });
  auto result = Create();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(),
            "xuperclient post tx failed: rpc error: code = Unavailable desc = node is restarting");
  // The transaction the failed call borrowed comes back whole.
  ASSERT_TRUE(result.tx);
  EXPECT_EQ(result.tx->Tx->txid().size(), 32u);
  EXPECT_EQ(result.tx->Tx->initiator_signs_size(), 1);
  EXPECT_EQ(node_->PostTxRequests().at(0).tx().SerializeAsString(),
            result.tx->Tx->SerializeAsString());
}

// An OK status with an empty reply gives no result code to judge. That is raised as an exception,
// unlike the node's refusals and transport errors, which come back in result.error.
TEST_F(InvokeTest, APostReplyWithoutHeaderIsAnInternalFailure) {
  node_->OnPostTx([](const pb::TxStatus&, pb::CommonReply*) { return grpc::Status::OK; });
  EXPECT_THROW(Create(), common::InternalFailure);
}

TEST_F(InvokeTest, NotPostReturnsTheSignedTransactionWithoutPosting) {
  auto result = Create({WithNotPost()});
  ASSERT_FALSE(result.error) << result.error->text();
  ASSERT_TRUE(result.tx);
  // Pre-execution is still needed, since its reply supplies the gas and the inputs that the
  // transaction is built from.
  EXPECT_EQ(node_->Methods(), (std::vector<std::string>{kPreExec}));
  for (const auto& problem : CheckTransaction(*result.tx->Tx)) ADD_FAILURE() << problem;
}

// Each case stops at a different point: a contract status of 500, a transport error, an unparsable
// total, or options that contradict the account. None may hand back a transaction.
TEST_F(InvokeTest, FailuresBeforeSigningPostNothing) {
  struct Case {
    std::string name;
    fake::FakeNode::PreExecHandler handler;
    std::vector<RequestOption> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"contract status 500",
       [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
         *resp = fake::FakeNode::DefaultPreExecReply(req);
         auto* cr = resp->mutable_response()->add_responses();
         cr->set_status(500);
         cr->set_message("goods exist");
         return grpc::Status::OK;
       },
       {},
       "contract invoke error status:500 message:goods exist"},
      {"node down",
       [](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
         return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
       },
       {},
       "PreExecWithSelectUTXO failed: rpc error: code = Unavailable desc = down"},
      {"selected total does not parse",
       [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
         *resp = fake::FakeNode::DefaultPreExecReply(req);
         resp->mutable_utxooutput()->set_totalselected("lots");
         return grpc::Status::OK;
       },
       {},
       "invalid amount"},
      {"fee from the account needs a contract account",
       nullptr,
       {WithOnlyFeeFromAccount()},
       "initiator contract account can not be nil when set fee from account.: invalid account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls recorded for the previous case would otherwise be counted against this one.
    node_->ClearCalls();
    node_->OnPreExecWithSelectUTXO(c.handler);
    auto result = Create(c.options);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text(), c.error);
    EXPECT_FALSE(result.tx);
    // A post is forbidden but a pre-execution is not required, so a case refused before the node
    // is asked passes too.
    for (const auto& method : node_->Methods()) EXPECT_NE(method, kPostTx);
  }
}

TEST_F(InvokeTest, AnUnreadableKeySignsAndPostsNothing) {
  // The JSON has a curve name and X but no private scalar, so there is nothing to sign with.
  // Pre-execution needs no key, which is why that call is still recorded below.
  account_.PrivateKey = common::Secret("{\"Curvname\":\"P-256\",\"X\":1}");
  auto result = Create();
  ASSERT_TRUE(result.error);
  EXPECT_FALSE(result.tx);
  EXPECT_EQ(node_->Methods(), (std::vector<std::string>{kPreExec}));
}

TEST_F(InvokeTest, BuildKeepsTheRecordInTheProposal) {
  auto req = NewInvokeContractRequest(&account_, "wasm", "trovexacon", "createGoods", {});
  ASSERT_TRUE(req);
  // The proposal is given the addresses of the request and the configuration, so req and client_
  // have to outlive it.
  auto p = Proposal::NewProposal(client_.get(), &*req, &client_->cfg());
  ASSERT_TRUE(p);
  auto record = (*p)->Build();
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_TRUE((*p)->tx);
  // Build both returns the record and leaves it in the proposal. Matching id and digest show that
  // the two describe the same transaction.
  EXPECT_EQ((*p)->tx->Tx->txid(), record->Tx->txid());
  EXPECT_EQ((*p)->tx->DigestHash, record->DigestHash);
}

// An invoke amount needs a contract to receive it. The empty name is caught while the request is
// being made, so not even a pre-execution is sent.
TEST_F(InvokeTest, InvalidRequestsFailBeforeAnyCall) {
  auto result =
      client_->InvokeWasmContract(account_, "", "createGoods", {}, {WithContractInvokeAmount("5")});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(), "can not set contract invoke amount");
  EXPECT_FALSE(result.tx);
  EXPECT_TRUE(node_->Methods().empty());
}

}  // namespace
}  // namespace chainclient
