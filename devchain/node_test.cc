/*
 * These tests drive an in-process devchain node through the path a client takes: pre-execute a
 * contract call and receive selected outputs, assemble a transaction from the reply, sign it, and
 * post it for a verdict. The fixture builds a fresh node from a fixed genesis for each test, and
 * its helpers produce a correctly signed transaction that a test can post as it is or alter first.
 * Many expectations rest on two pieces of node state: the outputs still unspent, and the outputs
 * locked because a pre-execution handed them out. An altered transaction must be reset and signed
 * again, in that order, unless the signature or the ID is itself what the test is about. Refusal
 * tests also check that balances, the transaction count or the locks are as they should be
 * afterwards.
 */
#include "devchain/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "crypto/crypto_client.h"
#include "devchain/genesis.h"
#include "devchain/testing/tx_builder.h"
#include "wire/message_json.h"
#include "wire/txhash/txhash.h"

namespace devchain {
namespace {

constexpr char kAccount[] = "XC1111111111111111@xuper";
constexpr char kOtherAccount[] = "XC2222222222222222@xuper";

using testing::Assemble;
using testing::NewSigner;
using testing::PreExecRequest;
using testing::ResetSigs;
using testing::Sign;
using testing::Signer;
using testing::SignTx;
using testing::StatusOf;

class NodeTest : public ::testing::Test {
 protected:
  // Tests do arithmetic on these funds. The last number of a fund is how many outputs of that
  // amount are created, so kAccount starts with four outputs of 100000, 400000 in all. Changing an
  // amount or a count breaks the selection and lock tests.
  void SetUp() override {
    writer_ = NewSigner();
    stranger_ = NewSigner();
    endorser_mnemonic_ = *crypto::NewAccountMnemonic(crypto::Suite::kXchain, 1);
    Genesis g;
    g.accounts.push_back({kAccount, {writer_.address}});
    g.accounts.push_back({kOtherAccount, {stranger_.address}});
    g.funds.push_back({kAccount, 100000, 4});
    g.funds.push_back({kOtherAccount, 100000, 2});
    g.funds.push_back({writer_.address, 50000, 2});
    g.funds.push_back({stranger_.address, 50000, 2});
    // kAccount is the sole administrator at the start, which is why a create by the stranger gets
    // status 403 until an addAdmin call has been posted.
    g.admins = {kAccount};
    GenesisEndorser e;
    e.mnemonic = endorser_mnemonic_;
    // EndorsesWithAFeeTransaction repeats this fee and the address below as literals, so the
    // values must change together.
    e.fee = 10;
    e.fee_address = "XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX";
    g.endorser = e;
    // Kept so that NodeWithoutLocks can start a second node with the same accounts, keys and
    // funds.
    genesis_ = g;
    auto n = Node::Create(g);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    node_ = std::move(*n);
  }

  // A post refused before its signatures are known to be good keeps the locks of its inputs;
  // tests that post many such transactions run without a lock time, so that the account's
  // four outputs serve every case.
  void NodeWithoutLocks() {
    // This replaces the node made by SetUp along with its state, so it has to run before a test
    // pre-executes or posts anything.
    auto unlocked = Node::Create(genesis_, NodeOptions{std::chrono::milliseconds(0)});
    ASSERT_TRUE(unlocked.has_value());
    node_ = std::move(*unlocked);
  }

  // An entry of the form account/address names the key that signs on behalf of the contract
  // account; a plain address stands for itself.
  std::vector<std::string> Auth() const { return {std::string(kAccount) + "/" + writer_.address}; }

  // A signed createGoods from the writer through its contract account.
  pb::Transaction SignedCreate(const std::string& id, int32_t version = 3) {
    // Pre-execution also selects and locks an output of kAccount, so each call ties up one of the
    // account's outputs until it is spent, released or its lock time ends.
    auto pre = node_->PreExecWithSelectUtxo(
        PreExecRequest(kAccount, Auth(), "createGoods", {{"id", id}, {"desc", "apples"}}));
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a transaction does not allow.
    EXPECT_TRUE(pre.has_value()) << pre.error().message;
    EXPECT_EQ(pre->response().responses(0).status(), 200);
    auto tx = Assemble(*pre, kAccount, Auth(), version);
    SignTx(tx, writer_);
    return tx;
  }

  // The stranger's own contract-account transaction, signed by the stranger, that also spends
  // `input` (someone else's output) to the stranger's account.
  pb::Transaction StrangerSpending(const pb::TxInput& input) {
    const std::vector<std::string> auth{std::string(kOtherAccount) + "/" + stranger_.address};
    // The query with a need of 1 makes the node select one of the stranger's own outputs, so the
    // result is an ordinary balanced transaction before the foreign input is added.
    auto pre = node_->PreExecWithSelectUtxo(
        PreExecRequest(kOtherAccount, auth, "queryRecords", {{"id", "x"}}, 1));
    EXPECT_TRUE(pre.has_value());
    if (!pre) return {};
    auto tx = Assemble(*pre, kOtherAccount, auth);
    *tx.add_tx_inputs() = input;
    // The foreign amount goes out again in full, so inputs and outputs still balance and the
    // refusal can only concern ownership, not the sums.
    auto* out = tx.add_tx_outputs();
    out->set_to_addr(kOtherAccount);
    out->set_amount(input.amount());
    // Dropping the call and its read set leaves a plain transfer. This happens before signing,
    // because the signature covers the content of the transaction.
    tx.clear_contract_requests();
    tx.clear_tx_inputs_ext();
    SignTx(tx, stranger_);
    return tx;
  }

  // Runs as the stranger's plain address and asks for no funds, so it can be called at any point
  // without locking outputs. The body is returned whatever the status; pass `status` to tell a
  // found record from a 404.
  std::string Query(const std::string& id, int32_t* status = nullptr) {
    auto pre = node_->PreExecWithSelectUtxo(
        PreExecRequest(stranger_.address, {stranger_.address}, "queryRecords", {{"id", id}}));
    EXPECT_TRUE(pre.has_value());
    const auto& r = pre->response().responses(0);
    if (status) *status = r.status();
    return r.body();
  }

  // writer_ holds the one key of kAccount and stranger_ the one key of kOtherAccount; each also
  // owns two outputs of 50000 under its plain address.
  Signer writer_, stranger_;
  std::string endorser_mnemonic_;
  Genesis genesis_;
  std::unique_ptr<Node> node_;
};

TEST_F(NodeTest, AcceptsAWellFormedCreateAndRefusesItsRepetition) {
  // Read before the transaction is built, so the difference below is the effect of the whole
  // cycle.
  const Amount before = node_->BalanceOf(kAccount);
  auto tx = SignedCreate("g1");
  auto v = node_->PostTx(StatusOf(tx));
  ASSERT_EQ(v.code, pb::SUCCESS) << v.reason;
  EXPECT_TRUE(node_->HasTx(tx.txid()));
  // The gas paid is the sum of resource limits 0 and 2 of the call. The rest of the input returns
  // to the account as change, so the balance must fall by exactly this sum.
  const int64_t gas = tx.contract_requests(0).resource_limits(0).limit() +
                      tx.contract_requests(0).resource_limits(2).limit();
  EXPECT_EQ(node_->BalanceOf(kAccount), before - static_cast<Amount>(gas));
  EXPECT_EQ(Query("g1"), "{\"id\":\"g1\",\"desc\":\"apples\",\"creator\":\"" +
                             std::string(kAccount) + "\",\"updates\":[]}");
  // The inputs are spent by now as well, but a known ID is reported as a duplicate rather than as
  // missing outputs.
  EXPECT_EQ(node_->PostTx(StatusOf(tx)).code, pb::TX_DUPLICATE_ERROR);
}

TEST_F(NodeTest, AcceptsTheJsonDigestVersions) {
  // The helper defaults to version 3, so the older versions need their own run. Each round uses a
  // new record ID, since creating an existing one is refused with 409.
  for (int32_t version : {0, 1, 2}) {
    auto tx = SignedCreate("v" + std::to_string(version), version);
    auto v = node_->PostTx(StatusOf(tx));
    EXPECT_EQ(v.code, pb::SUCCESS) << version << ": " << v.reason;
  }
}

TEST_F(NodeTest, AcceptsAnSm2Signer) {
  // The flag asks for an SM2 key. The fixture's accounts do not list that key, so the test starts
  // its own node with a genesis that does.
  Signer gm = NewSigner(true);
  Genesis g;
  g.accounts.push_back({kAccount, {gm.address}});
  g.funds.push_back({kAccount, 100000, 1});
  g.admins = {kAccount};
  auto node = Node::Create(g);
  ASSERT_TRUE(node.has_value());
  const std::vector<std::string> auth{std::string(kAccount) + "/" + gm.address};
  auto pre = (*node)->PreExecWithSelectUtxo(
      PreExecRequest(kAccount, auth, "createGoods", {{"id", "s1"}, {"desc", "d"}}));
  ASSERT_TRUE(pre.has_value());
  auto tx = Assemble(*pre, kAccount, auth);
  SignTx(tx, gm);
  auto v = (*node)->PostTx(StatusOf(tx));
  EXPECT_EQ(v.code, pb::SUCCESS) << v.reason;
}

// Each tampering is refused with its own code, and a refusal changes nothing.
TEST_F(NodeTest, RefusesTamperedTransactions) {
  // Each case starts from a valid signed create. Cases aimed at a check behind the signatures sign
  // again after the change; otherwise the signature error would hide the code they expect.
  struct Case {
    const char* name;
    std::function<void(pb::Transaction&)> tamper;
    pb::XChainErrorEnum code;
    std::string reason;  // a part of the refusal's text; empty for the ledger's refusals
  };
  const std::vector<Case> cases = {
      {"flipped signature byte",
       [](pb::Transaction& tx) {
         std::string s = tx.initiator_signs(0).sign();
         s[s.size() / 2] ^= 0x01;
         tx.mutable_initiator_signs(0)->set_sign(s);
       },
       pb::TX_SIGN_ERROR, "initiator_signs[0]: signature does not verify over digest"},
      {"flipped auth_require signature byte",
       [](pb::Transaction& tx) {
         std::string s = tx.auth_require_signs(0).sign();
         s.back() ^= 0x01;
         tx.mutable_auth_require_signs(0)->set_sign(s);
       },
       pb::TX_SIGN_ERROR, "auth_require_signs[0]: signature does not verify"},
      {"wrong txid",
       [](pb::Transaction& tx) {
         // The signatures stay good here, so the ID check is what refuses. The next case changes
         // the nonce, which upsets both signature and ID, and expects the signature error:
         // signatures are judged before the ID.
         std::string id = tx.txid();
         id[0] ^= 0x01;
         tx.set_txid(id);
       },
       pb::TX_VERIFICATION_ERROR, "is not the transaction's ID"},
      {"body changed after signing", [](pb::Transaction& tx) { tx.set_nonce(tx.nonce() + "1"); },
       pb::TX_SIGN_ERROR, "initiator_signs[0]: signature does not verify"},
      {"signed by a key the contract account does not allow",
       [this](pb::Transaction& tx) {
         // The stranger's signature is valid over this digest, so the refusal comes from the
         // account's own list of keys, which holds just the writer.
         ResetSigs(tx);
         SignTx(tx, stranger_);
       },
       pb::RWACL_INVALID_ERROR, "no initiator signature from a signer of " + std::string(kAccount)},
      {"auth_require names an address that did not sign",
       [this](pb::Transaction& tx) {
         ResetSigs(tx);
         // The entry is changed between reset and signing, so the writer's signature is good and
         // the stranger's missing one is the single thing wrong.
         tx.set_auth_require(0, std::string(kAccount) + "/" + stranger_.address);
         SignTx(tx, writer_);
       },
       pb::TX_SIGN_ERROR,
       "auth_require entry " + std::string(kAccount) + "/" + stranger_.address +
           " has no signature"},
      {"unbalanced: one unit more change",
       [this](pb::Transaction& tx) {
         // Output 0 is the change and output 1 the fee. One unit more in the change makes the
         // outputs exceed the inputs by one.
         auto* out = tx.mutable_tx_outputs(0);
         out->set_amount(AmountToBytes(*AmountFromBytes(out->amount()) + 1));
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::INPUT_OUTPUT_NOT_EQUAL_ERROR, ""},
      {"fee below the gas",
       [this](pb::Transaction& tx) {
         // One unit moves from the fee to the change. The totals still match, so the balance check
         // passes and the gas check has to object.
         auto* change = tx.mutable_tx_outputs(0);
         auto* fee = tx.mutable_tx_outputs(1);
         change->set_amount(AmountToBytes(*AmountFromBytes(change->amount()) + 1));
         fee->set_amount(AmountToBytes(*AmountFromBytes(fee->amount()) - 1));
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::GAS_NOT_ENOUGH_ERROR, ""},
      {"input that does not exist",
       [this](pb::Transaction& tx) {
         tx.mutable_tx_inputs(0)->set_ref_offset(999);
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::UTXOVM_NOT_FOUND_ERROR, ""},
      {"write set changed",
       [this](pb::Transaction& tx) {
         // The node runs the call again when a transaction is posted and compares the write set,
         // so a value the contract did not produce is refused even when properly signed.
         tx.mutable_tx_outputs_ext(0)->set_value("forged");
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::RWSET_INVALID_ERROR, ""},
      {"read set names another version",
       [this](pb::Transaction& tx) {
         // An offset one higher refers to another version of the key than the one the execution
         // reads.
         tx.mutable_tx_inputs_ext(0)->set_ref_offset(tx.tx_inputs_ext(0).ref_offset() + 1);
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::RWSET_INVALID_ERROR, ""},
      {"write carries a field the execution did not write",
       [this](pb::Transaction& tx) {
         // Field 9, varint 1: unknown to the message, kept by the parser.
         auto* w = tx.mutable_tx_outputs_ext(0);
         // The tag byte is field 9 times 8 plus wire type 0, which is 72 or 0x48. The known fields
         // keep their values, so a comparison of those alone would not see the addition.
         ASSERT_TRUE(w->ParseFromString(w->SerializeAsString() + "\x48\x01"));
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::RWSET_INVALID_ERROR, "read or write set differs from the execution"},
      {"call claims resources other than the re-run's",
       [this](pb::Transaction& tx) {
         // Entry 1 is not part of the gas sum of entries 0 and 2, so the fee still fits and the
         // comparison with the re-run has to catch the claim.
         tx.mutable_contract_requests(0)->mutable_resource_limits(1)->set_limit(5);
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::TX_VERIFICATION_ERROR, "contract_requests differ from the execution"},
      {"unchecked multi-signature",
       [this](pb::Transaction& tx) {
         ResetSigs(tx);
         // The field is set before signing, so the signatures are made over the final content. The
         // same order holds for the two cases after this one.
         tx.mutable_xuper_sign()->set_signature("forged");
         SignTx(tx, writer_);
       },
       pb::VALIDATE_ERROR, "xuper_sign, modify_block and HD_info are not accepted here"},
      {"node-side modification record",
       [this](pb::Transaction& tx) {
         ResetSigs(tx);
         tx.mutable_modify_block()->set_marked(true);
         SignTx(tx, writer_);
       },
       pb::VALIDATE_ERROR, "xuper_sign, modify_block and HD_info are not accepted here"},
      {"hierarchical-key data",
       [this](pb::Transaction& tx) {
         ResetSigs(tx);
         tx.mutable_hd_info()->set_original_hash("h");
         SignTx(tx, writer_);
       },
       pb::VALIDATE_ERROR, "xuper_sign, modify_block and HD_info are not accepted here"},
      {"version 4",
       [this](pb::Transaction& tx) {
         tx.set_version(4);
         ResetSigs(tx);
         SignTx(tx, writer_);
       },
       pb::TX_VERSION_INVALID_ERROR, "version 4"},
  };
  NodeWithoutLocks();
  const Amount before = node_->BalanceOf(kAccount);
  int n = 0;
  for (const auto& c : cases) {
    // No case is ever applied, so each create runs against the same untouched state, and the
    // numbered IDs show which record a failure belongs to.
    auto tx = SignedCreate("t" + std::to_string(n++));
    c.tamper(tx);
    auto v = node_->PostTx(StatusOf(tx));
    EXPECT_EQ(ErrorName(v.code), ErrorName(c.code)) << c.name << ": " << v.reason;
    // Searching for an empty string succeeds at position 0, so cases without a reason text are
    // checked by code alone.
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << c.name << ": " << v.reason;
  }
  EXPECT_EQ(node_->BalanceOf(kAccount), before);
  // The genesis transaction is not counted, so zero means that none of the posts was applied.
  EXPECT_EQ(node_->TxCount(), 0u);
  int32_t status = 0;
  Query("t0", &status);
  EXPECT_EQ(status, 404);
}

TEST_F(NodeTest, RefusesADoubleSpend) {
  auto first = SignedCreate("d1");
  ASSERT_EQ(node_->PostTx(StatusOf(first)).code, pb::SUCCESS);
  // Same inputs, another record: the outputs it spends are gone.
  auto second = SignedCreate("d2");
  *second.mutable_tx_inputs() = first.tx_inputs();
  // The inputs were replaced after signing, so the old signatures no longer fit; without this the
  // refusal would be a signature error.
  ResetSigs(second);
  SignTx(second, writer_);
  auto v = node_->PostTx(StatusOf(second));
  EXPECT_EQ(v.code, pb::UTXOVM_NOT_FOUND_ERROR) << v.reason;

  // One output listed twice in one transaction.
  auto third = SignedCreate("d3");
  *third.add_tx_inputs() = third.tx_inputs(0);
  // The change grows by the repeated input's amount, so the sums would balance if the node counted
  // the output twice: 100000 listed twice gives 200000 in and 200000 out. The refusal must come
  // from looking up the second mention.
  auto* change = third.mutable_tx_outputs(0);
  change->set_amount(AmountToBytes(*AmountFromBytes(change->amount()) +
                                   *AmountFromBytes(third.tx_inputs(0).amount())));
  ResetSigs(third);
  SignTx(third, writer_);
  EXPECT_EQ(node_->PostTx(StatusOf(third)).code, pb::UTXOVM_NOT_FOUND_ERROR);
}

TEST_F(NodeTest, RefusesSpendingAnotherOwnersOutput) {
  // This transaction is never posted; it only supplies an input that is real and unspent. That
  // makes the expected code one about ownership and not about a missing output.
  auto victim = SignedCreate("victim");
  auto tx = StrangerSpending(victim.tx_inputs(0));
  auto v = node_->PostTx(StatusOf(tx));
  EXPECT_EQ(v.code, pb::UTXO_SIGN_ERROR) << v.reason;
}

TEST_F(NodeTest, RefusedPostsReleaseOnlyTheLocksOfTheirSigners) {
  // The writer's pending create holds one output of its account's four.
  auto pending = SignedCreate("pending");
  // The count of three free outputs below depends on the create having taken exactly one.
  ASSERT_EQ(pending.tx_inputs_size(), 1);
  // The stranger names that output in a transaction of its own, and one forged in the writer's
  // name but signed by the stranger: both are refused.
  auto theft = StrangerSpending(pending.tx_inputs(0));
  EXPECT_EQ(node_->PostTx(StatusOf(theft)).code, pb::UTXO_SIGN_ERROR);
  auto forged = pending;
  // The content stays that of the pending transaction, inputs included; only the signer differs.
  // The exact code is left open because the point here is that the lock survives.
  ResetSigs(forged);
  SignTx(forged, stranger_);
  EXPECT_NE(node_->PostTx(StatusOf(forged)).code, pb::SUCCESS);

  // The lock holds: three free outputs of 100000 cannot cover 350000.
  auto all = node_->PreExecWithSelectUtxo(
      PreExecRequest(kAccount, Auth(), "createGoods", {{"id", "b"}}, 350000));
  // Had either refused post released the pending output, four outputs of 100000 would have covered
  // the 350000 and this selection would have succeeded.
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().message.find("NOT_ENOUGH_UTXO_ERROR"), std::string::npos);
  // The owner's transaction still goes through after both attempts on its input.
  EXPECT_EQ(node_->PostTx(StatusOf(pending)).code, pb::SUCCESS);

  // A refused post of the owner's own releases its outputs for the next try.
  auto own = SignedCreate("own");
  auto unbalanced = own;
  // A change of 1 puts the outputs below the inputs. A shortfall is refused with the same code as
  // the excess of one unit in the tampering cases.
  unbalanced.mutable_tx_outputs(0)->set_amount(AmountToBytes(1));
  ResetSigs(unbalanced);
  SignTx(unbalanced, writer_);
  EXPECT_EQ(node_->PostTx(StatusOf(unbalanced)).code, pb::INPUT_OUTPUT_NOT_EQUAL_ERROR);
  auto rest = node_->PreExecWithSelectUtxo(
      PreExecRequest(kAccount, Auth(), "createGoods", {{"id", "c"}}, 250000));
  EXPECT_TRUE(rest.has_value());
}

TEST_F(NodeTest, RefusesAStaleReadSet) {
  // Both creates read the record while it is absent. Posting the first gives it a version, so the
  // second's read set is out of date. They hold different inputs because the first one's are
  // locked, so the conflict is in the record and not in the funds.
  auto a = SignedCreate("same");
  auto b = SignedCreate("same");  // pre-executed before a is on the chain
  ASSERT_EQ(node_->PostTx(StatusOf(a)).code, pb::SUCCESS);
  EXPECT_EQ(node_->PostTx(StatusOf(b)).code, pb::RWSET_INVALID_ERROR);
}

TEST_F(NodeTest, ContractRefusalsCarryStatusAndMessage) {
  // The 409 case for createGoods needs this record on the chain.
  ASSERT_EQ(node_->PostTx(StatusOf(SignedCreate("g1"))).code, pb::SUCCESS);
  struct Case {
    std::string initiator;
    std::vector<std::string> auth;
    std::string method;
    std::map<std::string, std::string> args;
    int32_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kAccount, Auth(), "createGoods", {{"id", "g1"}}, 409, "goods g1 already exists"},
      {kAccount, Auth(), "updateGoods", {{"id", "nope"}}, 404, "goods nope not found"},
      {kAccount, Auth(), "createGoods", {}, 400, "missing argument id"},
      {stranger_.address,
       {stranger_.address},
       "createGoods",
       {{"id", "g2"}},
       403,
       "caller " + stranger_.address + " is not an administrator"},
      {kAccount,
       Auth(),
       "addAdmin",
       {{"admin", kAccount}},
       409,
       std::string(kAccount) + " is already an administrator"},
      {kAccount, Auth(), "burn", {}, 404, "trovexacon has no method burn"},
  };
  for (const auto& c : cases) {
    auto pre = node_->PreExecWithSelectUtxo(PreExecRequest(c.initiator, c.auth, c.method, c.args));
    // A refusal by the contract is still a successful pre-execution: the node returns a response
    // whose status and message carry the contract's answer.
    ASSERT_TRUE(pre.has_value()) << c.message;
    ASSERT_EQ(pre->response().responses_size(), 1);
    EXPECT_EQ(pre->response().responses(0).status(), c.status) << c.message;
    EXPECT_EQ(pre->response().responses(0).message(), c.message);
    // A refused call hands out no outputs, so there is nothing from which to build a transaction.
    EXPECT_FALSE(pre->has_utxooutput());
  }
}

TEST_F(NodeTest, UpdatesKeepTheirHistoryAndNewAdminsMayWrite) {
  ASSERT_EQ(node_->PostTx(StatusOf(SignedCreate("g1"))).code, pb::SUCCESS);
  // Each call is posted before the next is pre-executed. Two updates prepared side by side would
  // read the same version of the record, and the second would be refused for a stale read set.
  auto post = [&](const std::string& method, std::map<std::string, std::string> args) {
    auto pre = node_->PreExecWithSelectUtxo(PreExecRequest(kAccount, Auth(), method, args));
    ASSERT_TRUE(pre.has_value());
    ASSERT_EQ(pre->response().responses(0).status(), 200) << pre->response().responses(0).message();
    auto tx = Assemble(*pre, kAccount, Auth());
    SignTx(tx, writer_);
    auto v = node_->PostTx(StatusOf(tx));
    ASSERT_EQ(v.code, pb::SUCCESS) << v.reason;
  };
  post("updateGoods", {{"id", "g1"}, {"reason", "ripe"}});
  // The quotes in the reason check that the stored text is escaped when the record is rendered as
  // JSON.
  post("updateGoods", {{"id", "g1"}, {"reason", "sold \"out\""}});
  EXPECT_EQ(Query("g1"), "{\"id\":\"g1\",\"desc\":\"apples\",\"creator\":\"" +
                             std::string(kAccount) +
                             "\",\"updates\":[{\"reason\":\"ripe\",\"by\":\"" + kAccount +
                             "\"},{\"reason\":\"sold \\\"out\\\"\",\"by\":\"" + kAccount + "\"}]}");
  // This has to be on the chain before the stranger's create is run, because pre-execution sees
  // the posted state.
  post("addAdmin", {{"admin", stranger_.address}});
  auto pre = node_->PreExecWithSelectUtxo(PreExecRequest(
      stranger_.address, {stranger_.address}, "createGoods", {{"id", "g2"}, {"desc", "pears"}}));
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->response().responses(0).status(), 200);
}

TEST_F(NodeTest, SelectionCoversTotalPlusGasAndLocksWhatItHandsOut) {
  // The writer's account has four outputs of 100000: two selections of 150000 cannot both
  // be served while the first is pending.
  auto first = node_->PreExecWithSelectUtxo(
      PreExecRequest(kAccount, Auth(), "createGoods", {{"id", "a"}}, 150000));
  ASSERT_TRUE(first.has_value());
  // The need is 150000 plus gas, which one output of 100000 cannot meet and two can, hence the
  // total of 200000.
  EXPECT_EQ(first->utxooutput().utxolist_size(), 2);
  EXPECT_EQ(first->utxooutput().totalselected(), "200000");
  auto second = node_->PreExecWithSelectUtxo(
      PreExecRequest(kAccount, Auth(), "createGoods", {{"id", "b"}}, 150000));
  // This takes the two remaining outputs. Nothing has been posted, so the account's funds are
  // unspent but all handed out.
  ASSERT_TRUE(second.has_value());
  auto third = node_->PreExecWithSelectUtxo(
      PreExecRequest(kAccount, Auth(), "createGoods", {{"id", "c"}}, 1));
  // Even a need of 1 fails now, which shows that the locks and not the balance decide.
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind, RefusalKind::kFailedPrecondition);
  EXPECT_NE(third.error().message.find("NOT_ENOUGH_UTXO_ERROR"), std::string::npos);
}

TEST_F(NodeTest, QueriesCostNothingAndSelectNothing) {
  ASSERT_EQ(node_->PostTx(StatusOf(SignedCreate("g1"))).code, pb::SUCCESS);
  // The initiator owns nothing and is no known account. That is enough for a read, since no gas
  // has to be covered.
  auto q = node_->PreExecWithSelectUtxo(
      PreExecRequest("nobody", {"nobody"}, "queryRecords", {{"id", "g1"}}));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->response().gas_used(), 0);
  EXPECT_EQ(q->response().outputs_size(), 0);
  // The selection is present but empty, and its total is the decimal string for zero.
  EXPECT_EQ(q->utxooutput().totalselected(), "0");
  EXPECT_EQ(q->utxooutput().utxolist_size(), 0);
}

TEST_F(NodeTest, RefusesAnotherChain) {
  auto tx = SignedCreate("g1");
  auto st = StatusOf(tx);
  // The chain name sits in the envelope and not in the signed transaction, so the signatures stay
  // good and the name alone causes the refusal.
  st.set_bcname("other");
  const auto v = node_->PostTx(st);
  EXPECT_EQ(v.code, pb::BLOCKCHAIN_NOTEXIST);
  EXPECT_EQ(v.reason, "chain 'other' does not exist");
  auto req = PreExecRequest(kAccount, Auth(), "createGoods", {{"id", "x"}});
  req.set_bcname("other");
  EXPECT_FALSE(node_->PreExecWithSelectUtxo(req).has_value());
}

// The compliance path with a fee: pre-execution through the endorser, a fee transaction the
// endorser checks and applies, its signature on the main transaction, then the post.
TEST_F(NodeTest, EndorsesWithAFeeTransaction) {
  const std::string endorser = *node_->endorser_address();
  const std::string me = writer_.address;
  // Listing the endorser makes its signature a condition of acceptance. The initiator is the
  // writer's plain address, so the funds come from its own outputs of 50000, while the second
  // entry ties the call to the administrator account.
  const std::vector<std::string> auth{endorser, std::string(kAccount) + "/" + me};

  pb::EndorserRequest pre_req;
  pre_req.set_requestname("PreExecWithFee");
  pre_req.set_bcname("xuper");
  // The endorser takes the inner request as JSON text within its own message. The need of 10
  // equals the endorser's fee, so the selection covers the fee besides the gas.
  pre_req.set_requestdata(*wire::ToMessageJson(
      PreExecRequest(me, auth, "createGoods", {{"id", "c1"}, {"desc", "d"}}, 10)));
  auto pre_reply = node_->EndorserCall(pre_req);
  ASSERT_TRUE(pre_reply.has_value()) << pre_reply.error().message;
  pb::PreExecWithSelectUTXOResponse pre;
  ASSERT_TRUE(wire::FromMessageJson(pre_reply->responsedata(), &pre).has_value());
  // The selection reports its total as a decimal string, while transaction amounts are in byte
  // form, so the value is converted before the change is computed.
  const Amount selected = *AmountFromDecimal(pre.utxooutput().totalselected());

  // Fee transaction: everything selected in, 10 to the fee address, change back to me.
  pb::Transaction fee;
  for (const auto& u : pre.utxooutput().utxolist()) {
    auto* in = fee.add_tx_inputs();
    in->set_ref_txid(u.reftxid());
    in->set_ref_offset(u.refoffset());
    // The owner of the selected output becomes the sender of the input that spends it.
    in->set_from_addr(u.toaddr());
    in->set_amount(u.amount());
  }
  auto* pay = fee.add_tx_outputs();
  pay->set_to_addr("XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX");
  pay->set_amount(AmountToBytes(10));
  // The change is output 1 of this transaction; the main transaction refers to it by that offset.
  // With 50000 selected it comes to 49990.
  auto* back = fee.add_tx_outputs();
  back->set_to_addr(me);
  back->set_amount(AmountToBytes(selected - 10));
  fee.set_nonce("1");
  fee.set_timestamp(1);
  fee.set_initiator(me);
  fee.add_auth_require(me);
  SignTx(fee, writer_);

  // Main transaction spending the fee transaction's change.
  pb::PreExecWithSelectUTXOResponse main_pre = pre;
  auto* list = main_pre.mutable_utxooutput();
  // The outputs selected at first are spent by the fee transaction, so the main transaction must
  // spend its change instead. The fee transaction has to be signed by now, because its final ID is
  // needed here.
  list->clear_utxolist();
  auto* u = list->add_utxolist();
  u->set_amount(back->amount());
  u->set_toaddr(me);
  u->set_reftxid(fee.txid());
  u->set_refoffset(1);
  // The last argument is the transaction version, so this run uses one of the JSON digest
  // versions.
  auto tx = Assemble(main_pre, me, auth, 1);

  pb::TxStatus body;
  body.set_bcname("xuper");
  *body.mutable_tx() = tx;
  pb::EndorserRequest check;
  check.set_requestname("ComplianceCheck");
  check.set_bcname("xuper");
  *check.mutable_fee() = fee;
  check.set_requestdata(*wire::ToMessageJson(body));
  auto signed_reply = node_->EndorserCall(check);
  ASSERT_TRUE(signed_reply.has_value()) << signed_reply.error().message;
  // The check has already put the fee transaction on the chain, so the change that the main
  // transaction spends exists before the main post.
  EXPECT_TRUE(node_->HasTx(fee.txid()));

  *tx.add_auth_require_signs() = signed_reply->endorsersign();
  // The endorser signed the transaction before any signature was attached, and the digest does not
  // cover signatures, so both parties sign the same value. The endorser's signature goes first, as
  // its entry does in auth_require.
  auto digest = wire::MakeTxDigestHash(tx);
  auto mine = Sign(writer_, *digest);
  *tx.add_initiator_signs() = mine;
  *tx.add_auth_require_signs() = mine;
  // The ID is computed last because it covers the signatures too.
  tx.set_txid(*wire::MakeTxId(tx));
  auto v = node_->PostTx(StatusOf(tx));
  EXPECT_EQ(v.code, pb::SUCCESS) << v.reason;

  // Without the endorser's signature the endorser's auth_require entry is unmet.
  auto again = Assemble(main_pre, me, auth, 1);
  // The new nonce keeps this from being a duplicate of the accepted transaction. Its input is also
  // spent by now, yet the signature error is expected, since signatures are checked before inputs.
  again.set_nonce("2");
  SignTx(again, writer_);
  EXPECT_EQ(node_->PostTx(StatusOf(again)).code, pb::TX_SIGN_ERROR);

  // A fee transaction that underpays is not approved.
  pb::EndorserRequest cheap = check;
  // Output 0 is the payment to the fee address, now one unit below the 10 set in the genesis.
  cheap.mutable_fee()->mutable_tx_outputs(0)->set_amount(AmountToBytes(9));
  auto refused = node_->EndorserCall(cheap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("COMPLIANCE_CHECK_NOT_APPROVED"), std::string::npos);
}

TEST_F(NodeTest, ConcurrentPostsOfOneOutputApplyExactlyOnce) {
  // Eight transactions spending the same output, posted at once: one wins, the others find
  // the output spent, and the balance moves once.
  auto base = SignedCreate("race-0");
  std::vector<pb::Transaction> txs;
  for (int i = 0; i < 8; ++i) {
    auto tx = base;
    // Different nonces give eight different IDs. With equal ones the losers would be refused as
    // duplicates and the contest for the output would not be tested.
    tx.set_nonce(base.nonce() + std::to_string(i));
    ResetSigs(tx);
    SignTx(tx, writer_);
    txs.push_back(tx);
  }
  const Amount before = node_->BalanceOf(kAccount);
  // Sized before the threads start, so each thread writes to its own element and no mutex is
  // needed; the results are read after the joins.
  std::vector<PostVerdict> verdicts(txs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < txs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { verdicts[i] = node_->PostTx(StatusOf(txs[i])); });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (const auto& v : verdicts) {
    if (v.code == pb::SUCCESS) {
      ++wins;
    } else {
      EXPECT_EQ(v.code, pb::UTXOVM_NOT_FOUND_ERROR) << v.reason;
    }
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(node_->TxCount(), 1u);
  // Output 1 is the fee, the one amount that leaves the account, and it must leave once.
  EXPECT_EQ(node_->BalanceOf(kAccount), before - *AmountFromBytes(base.tx_outputs(1).amount()));
}

TEST_F(NodeTest, SelectUtxoCoversTheNeedOrSaysWhy) {
  pb::UtxoInput in;
  in.set_bcname("xuper");
  in.set_address(kOtherAccount);  // two outputs of 100000
  in.set_totalneed("150000");
  auto got = node_->SelectUtxo(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->totalselected(), "200000");
  EXPECT_EQ(got->utxolist_size(), 2);
  EXPECT_EQ(got->utxolist(0).toaddr(), kOtherAccount);
  // Both are now handed out.
  in.set_totalneed("1");
  // Nothing was spent, but a direct selection locks outputs just as a pre-execution does, so a
  // need of 1 cannot be met.
  EXPECT_FALSE(node_->SelectUtxo(in).has_value());
  for (const char* bad : {"", "-1", "1.5", "x"}) {
    in.set_totalneed(bad);
    auto r = node_->SelectUtxo(in);
    ASSERT_FALSE(r.has_value()) << bad;
    // No output is free at this point, yet the error concerns the argument: the need is parsed
    // before any selection is tried.
    EXPECT_EQ(r.error().kind, RefusalKind::kInvalidArgument) << bad;
  }
}

// Inputs are summed without wrapping: two outputs of 2^127 do not add up to zero.
TEST_F(NodeTest, RefusesInputsWhoseSumDoesNotFitInsteadOfWrapping) {
  // Twice 2^127 is 2^128, which wraps to 0 in a 128-bit amount. The transaction below has no
  // outputs, so a wrapped sum would equal the output total of 0 and the transaction would seem
  // balanced.
  const Amount half = static_cast<Amount>(1) << 127;
  Genesis g;
  g.funds.push_back({writer_.address, half, 2});
  auto node = Node::Create(g);
  ASSERT_TRUE(node.has_value());
  pb::Transaction tx;
  for (int32_t i = 0; i < 2; ++i) {
    auto* in = tx.add_tx_inputs();
    in->set_ref_txid((*node)->genesis_txid());
    // The genesis has a single fund entry with two outputs, so they sit at offsets 0 and 1 of the
    // genesis transaction.
    in->set_ref_offset(i);
    in->set_from_addr(writer_.address);
    in->set_amount(AmountToBytes(half));
  }
  tx.set_nonce("1");
  tx.set_timestamp(1);
  tx.set_version(3);
  tx.set_initiator(writer_.address);
  tx.add_auth_require(writer_.address);
  SignTx(tx, writer_);
  auto v = (*node)->PostTx(StatusOf(tx));
  EXPECT_EQ(ErrorName(v.code), ErrorName(pb::INPUT_OUTPUT_NOT_EQUAL_ERROR)) << v.reason;
  EXPECT_EQ((*node)->TxCount(), 0u);
}

// Keys and signatures that are not what they claim are refused as signature faults, never
// crash the node, and are not mistaken for the signer's.
TEST_F(NodeTest, RefusesMalformedKeysAndSignatures) {
  const std::string good_key = writer_.public_key;
  // The key and signature replace those in both signature lists. Besides "=", a sign of "+" means
  // the real signature with one zero byte appended; other values are used as they stand.
  struct Case {
    const char* name;
    std::string key;
    std::string sign;  // "=" keeps the real signature
  };
  NodeWithoutLocks();
  // 5000 decimal digits lie far beyond any P-256 coordinate and exercise the number parsing as
  // well as the range check.
  const std::string huge(5000, '9');
  const std::vector<Case> cases = {
      {"empty key", "", "="},
      {"not JSON", "{", "="},
      {"JSON array", "[1,2]", "="},
      {"null", "null", "="},
      {"numbers as strings", R"({"Curvname":"P-256","X":"1","Y":"2"})", "="},
      {"point not on the curve", R"({"Curvname":"P-256","X":1,"Y":2})", "="},
      {"zero point", R"({"Curvname":"P-256","X":0,"Y":0})", "="},
      {"huge coordinates",
       std::string(R"({"Curvname":"P-256","X":)") + huge + R"(,"Y":)" + huge + "}", "="},
      {"negative coordinates", R"({"Curvname":"P-256","X":-1,"Y":-1})", "="},
      {"unknown curve", R"({"Curvname":"P-384","X":1,"Y":2})", "="},
      {"empty signature", good_key, ""},
      {"one byte signature", good_key, std::string(1, '\x30')},
      {"garbage DER", good_key, std::string(72, '\xff')},
      {"DER with trailing bytes", good_key, "+"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto tx = SignedCreate("mk" + std::to_string(n++));
    std::string sign = tx.initiator_signs(0).sign();
    if (c.sign == "+") sign += '\0';
    else if (c.sign != "=") sign = c.sign;
    for (auto* list : {tx.mutable_initiator_signs(), tx.mutable_auth_require_signs()}) {
      list->Mutable(0)->set_publickey(c.key);
      list->Mutable(0)->set_sign(sign);
    }
    // The ID is made to match the altered signatures, so a wrong ID cannot be the cause of a
    // refusal.
    tx.set_txid(*wire::MakeTxId(tx));
    auto v = node_->PostTx(StatusOf(tx));
    EXPECT_EQ(ErrorName(v.code), ErrorName(pb::TX_SIGN_ERROR)) << c.name << ": " << v.reason;
  }
  EXPECT_EQ(node_->TxCount(), 0u);
}

// The initiator's own list must hold its signature; one in auth_require_signs is not enough.
TEST_F(NodeTest, RefusesAnInitiatorSignatureFromSomeoneElse) {
  // The initiator is tried both as a plain address and as a contract account, since the two are
  // matched to a signature in different ways.
  for (bool contract_initiator : {false, true}) {
    pb::Transaction tx;
    if (contract_initiator) {
      tx = SignedCreate("is");
    } else {
      // A query with a need of 1 yields a transaction with an input but no change to any record,
      // enough to test a plain address as initiator.
      const std::vector<std::string> auth{writer_.address};
      auto pre = node_->PreExecWithSelectUtxo(
          PreExecRequest(writer_.address, auth, "queryRecords", {{"id", "x"}}, 1));
      ASSERT_TRUE(pre.has_value());
      tx = Assemble(*pre, writer_.address, auth);
      SignTx(tx, writer_);
    }
    // The stranger signs the correct digest, so the signature itself is valid and just belongs to
    // the wrong key. The writer's signature stays in auth_require_signs.
    const auto digest = *wire::MakeTxDigestHash(tx);
    *tx.mutable_initiator_signs(0) = Sign(stranger_, digest);
    tx.set_txid(*wire::MakeTxId(tx));
    auto v = node_->PostTx(StatusOf(tx));
    EXPECT_NE(v.code, pb::SUCCESS) << contract_initiator;
    // Either code is right: the signature may be rejected as not the initiator's, or the account
    // may find no permitted signer.
    EXPECT_TRUE(v.code == pb::TX_SIGN_ERROR || v.code == pb::RWACL_INVALID_ERROR)
        << contract_initiator << ": " << ErrorName(v.code) << " " << v.reason;
  }
  EXPECT_EQ(node_->TxCount(), 0u);
}

// Messages with parts missing or empty are refused, not crashed on.
TEST_F(NodeTest, RefusesMalformedPostsWithoutCrashing) {
  pb::TxStatus no_tx;
  no_tx.set_bcname("xuper");
  const auto none = node_->PostTx(no_tx);
  EXPECT_EQ(none.code, pb::VALIDATE_ERROR);
  EXPECT_EQ(none.reason, "no transaction");
  pb::Transaction empty;
  // Several required parts are missing at once, so only the refusal is checked and not which part
  // is named first.
  EXPECT_NE(node_->PostTx(StatusOf(empty)).code, pb::SUCCESS);
  auto tx = SignedCreate("mf");
  // An amount holds 128 bits, which is 16 bytes. Seventeen non-zero bytes are one too many, and
  // signing again makes sure the width is what gets refused.
  tx.mutable_tx_outputs(0)->set_amount(std::string(17, '\x01'));
  ResetSigs(tx);
  SignTx(tx, writer_);
  const auto wide = node_->PostTx(StatusOf(tx));
  EXPECT_EQ(wide.code, pb::VALIDATE_ERROR);
  EXPECT_EQ(wide.reason, "output 0 amount");
  auto huge_in = SignedCreate("mf2");
  // An oversized amount on an input gets a different code from one on an output: the input no
  // longer matches an output the ledger holds, so it counts as not found.
  huge_in.mutable_tx_inputs(0)->set_amount(std::string(64, '\xff'));
  ResetSigs(huge_in);
  SignTx(huge_in, writer_);
  EXPECT_EQ(node_->PostTx(StatusOf(huge_in)).code, pb::UTXOVM_NOT_FOUND_ERROR);
  EXPECT_EQ(node_->TxCount(), 0u);
}

}  // namespace
}  // namespace devchain
