/*
 * Checks how a pre-executed proposal becomes a transaction: the amounts, the order of inputs and
 * outputs, the header fields and the refusals. AssemblyTest goes through the client's GenerateTx
 * with a fake node supplying the UTXOs and gas, so its results are signed too and are also run
 * through CheckTransaction. GenTxTest sets the reply by hand and calls genTx or its helper steps
 * directly, which reaches states the node path does not offer, such as totals that are not
 * numbers. Expected amounts are written as hex of the big-endian bytes.
 */
#include "chainclient/transaction/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "chainclient/transaction/account.h"
#include "chainclient/transaction/amount.h"
#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/errors.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/request.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/test_support.h"
#include "chainclient/transaction/tx_checker.h"
#include "crypto/crypto_client.h"

// Case tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace chainclient {
namespace {

constexpr char kContractAccount[] = "XC1111111111111111@xuper";

using testing_support::Hex;

// Only for literals known to parse, since the result is dereferenced unchecked. "300" gives the
// bytes 01 2c and "0" an empty string.
std::string Bytes(const std::string& decimal) { return Amount::Parse(decimal)->MagnitudeBytes(); }

using testing_support::NewTestAccount;

// Built once and shared by the tests; SetUp copies it, so a contract account set on the copy does
// not stay on the shared one.
const Account& TestAccount() {
  static const Account account = NewTestAccount();
  return account;
}

pb::Utxo MakeUtxo(const std::string& amount, const std::string& owner, int offset) {
  pb::Utxo u;
  u.set_amount(Bytes(amount));
  u.set_toaddr(owner);
  // A 32-byte id of one repeated letter, so each offset has its own recognisable id: 0 gives all
  // 'a', 3 all 'd', 7 all 'h'.
  u.set_reftxid(std::string(32, static_cast<char>('a' + offset)));
  u.set_refoffset(offset);
  return u;
}

// What the fake node answers for the pre-execution.
struct NodeReply {
  std::vector<std::string> utxo_amounts;  // UTXOs selected for the asked address
  // Stated separately from the list above and never derived from it, so a case has to keep the two
  // in step: "600" and "400" go with "1000".
  std::string total_selected = "0";
  // When false the whole UTXO part is removed from the reply, which is different from a part with
  // an empty list and a total of "0".
  bool has_utxo_output = true;
  int64_t gas = 0;
};

// The request points at account_, and GenerateTx reads the request, so both live in the fixture.
// Members are destroyed in reverse order, which takes the client down before the node it talks to.
class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetInstanceForTesting(std::optional<CommConfig>(std::in_place));
    node_ = fake::FakeNode::Start();
    ASSERT_TRUE(node_);
    auto client = XClient::New(node_->address());
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    account_ = TestAccount();
  }
  void TearDown() override { ResetInstanceForTesting(std::nullopt); }

  // Must be called before Generate, which is when the node is asked. The handler holds its own
  // copy of the reply because it runs after this function has returned.
  void Answer(const NodeReply& r) {
    node_->OnPreExecWithSelectUTXO(
        [r](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = fake::FakeNode::DefaultPreExecReply(req);
          resp->mutable_response()->set_gas_used(r.gas);
          if (!r.has_utxo_output) {
            resp->clear_utxooutput();
            return grpc::Status::OK;
          }
          auto* out = resp->mutable_utxooutput();
          for (size_t i = 0; i < r.utxo_amounts.size(); ++i) {
            *out->add_utxolist() = MakeUtxo(r.utxo_amounts[i], req.address(), static_cast<int>(i));
          }
          out->set_totalselected(r.total_selected);
          return grpc::Status::OK;
        });
    // The contract account's fee UTXO carries exactly what was asked for.
    node_->OnSelectUTXO([](const pb::UtxoInput& req, pb::UtxoOutput* resp) {
      *resp->add_utxolist() = MakeUtxo(req.totalneed(), req.address(), 7);
      // Because the selected total equals the need, the fee change to the contract account comes
      // out as exactly zero.
      resp->set_totalselected(req.totalneed());
      return grpc::Status::OK;
    });
  }

  // Reads account_ at the time of the call, so a contract account has to be set on it first. A
  // refused request and a failed generation both come back as the error, for the test to judge.
  common::Result<Transaction> Generate(const std::string& transfer_to,
                                       const std::string& transfer_amount,
                                       std::vector<RequestOption> options) {
    auto req = NewRequest(&account_, "wasm", "trovexacon", "createGoods", {{"id", "1"}},
                          transfer_to, transfer_amount, options);
    if (!req) return std::unexpected(req.error());
    // Kept in the fixture rather than in a local so that the request outlives this call along with
    // the account it points to.
    request_ = std::make_unique<Request>(*req);
    return client_->GenerateTx(*request_);
  }

  std::unique_ptr<fake::FakeNode> node_;
  std::unique_ptr<XClient> client_;
  Account account_;
  std::unique_ptr<Request> request_;
};

TEST(MakeTxOutputTest, WritesMagnitudeBytesAndRefusesBadAmounts) {
  struct Case {
    std::string amount;
    bool ok;
    std::string hex;
  };
  // The bytes are big-endian without leading zeros: 300 is 1 * 256 + 44, hence 01 2c, and 65536
  // takes three bytes. Zero is valid and yields no bytes at all, whereas an empty text is an
  // error. A leading plus is accepted; a fraction is not.
  const Case cases[] = {
      {"0", true, ""},           {"1", true, "01"},  {"300", true, "012c"},
      {"65536", true, "010000"}, {"+5", true, "05"}, {"-1", false, ""},
      {"", false, ""},           {"ten", false, ""}, {"1.0", false, ""},
  };
  for (const auto& c : cases) {
    auto out = makeTxOutput("addr", c.amount);
    // Stops at a wrong outcome, because the branches below read the value or the error without
    // checking again.
    ASSERT_EQ(out.has_value(), c.ok) << c.amount;
    if (c.ok) {
      EXPECT_EQ(Hex(out->amount()), c.hex) << c.amount;
      EXPECT_EQ(out->to_addr(), "addr");
      EXPECT_EQ(out->frozen_height(), 0);
    } else {
      EXPECT_TRUE(out.error().Is(ErrInvalidAmount())) << c.amount;
      EXPECT_EQ(out.error().text(), "invalid amount");
    }
  }
}

// The second UTXO has offset 3 although it is second in the list, which shows that the offset is
// copied from the UTXO and not counted from its position.
TEST(GenPureTxInputsTest, OneInputPerUtxoInOrder) {
  std::vector<pb::Utxo> utxos = {MakeUtxo("5", "A", 0), MakeUtxo("256", "B", 3)};
  auto inputs = genPureTxInputs(utxos);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].ref_txid(), std::string(32, 'a'));
  EXPECT_EQ(inputs[0].ref_offset(), 0);
  EXPECT_EQ(inputs[0].from_addr(), "A");
  EXPECT_EQ(Hex(inputs[0].amount()), "05");
  EXPECT_EQ(inputs[1].ref_txid(), std::string(32, 'd'));
  EXPECT_EQ(inputs[1].ref_offset(), 3);
  EXPECT_EQ(inputs[1].from_addr(), "B");
  EXPECT_EQ(Hex(inputs[1].amount()), "0100");
  EXPECT_EQ(inputs[1].frozen_height(), 0);
  EXPECT_TRUE(genPureTxInputs({}).empty());
}

// Placeholders in expected outputs.
constexpr char kInitiator[] = "<initiator>";
// The account's address is only known at run time, so the static table uses these markers and
// OutputLayouts replaces them before comparing.
constexpr char kContract[] = "<contract>";

// One row of the layout table: what the node answers, what the caller asks for, and the exact
// inputs and outputs that must follow. The order within both lists is part of the expectation.
struct LayoutCase {
  std::string name;
  NodeReply reply;
  bool with_contract_account = false;
  std::vector<RequestOption> options;
  std::string transfer_to, transfer_amount;
  // Expected: inputs as (owner, amount hex), outputs as (receiver, amount hex).
  std::vector<std::pair<std::string, std::string>> inputs;
  std::vector<std::pair<std::string, std::string>> outputs;
  // False where inputs and outputs cannot add up, as when the reply offers no UTXOs but gas must
  // still be paid.
  bool balanced = true;
};

// The amounts follow from total minus spending. With 1000 selected and gas 300 the change is 700,
// or 02bc; a fee option of 10 raises the fee to 310, or 0136, and lowers the change to 690, or
// 02b2. With 100 selected, a transfer of 5 and a contract amount of 7 leave 88, or 58 in hex. When
// the contract account bears the fee, the initiator gets the full 1000 back.
TEST_F(AssemblyTest, OutputLayouts) {
  // clang-format off
  const LayoutCase cases[] = {
      {.name = "gas 300 as 0x01 0x2c, no change when the total equals the spent amount",
       .reply = {{"300"}, "300", true, 300},
       .inputs = {{kInitiator, "012c"}},
       .outputs = {{"$", "012c"}}},
      {.name = "one unit more gives a change of the single byte 1",
       .reply = {{"301"}, "301", true, 300},
       .inputs = {{kInitiator, "012d"}},
       .outputs = {{kInitiator, "01"}, {"$", "012c"}}},
      {.name = "change and fee, several UTXOs in order",
       .reply = {{"600", "400"}, "1000", true, 300},
       .inputs = {{kInitiator, "0258"}, {kInitiator, "0190"}},
       .outputs = {{kInitiator, "02bc"}, {"$", "012c"}}},
      {.name = "gas 0 and no fee option: no fee output",
       .reply = {{"500"}, "500", true, 0},
       .inputs = {{kInitiator, "01f4"}},
       .outputs = {{kInitiator, "01f4"}}},
      {.name = "fee option adds to the gas",
       .reply = {{"1000"}, "1000", true, 300},
       .options = {WithFee("10")},
       .inputs = {{kInitiator, "03e8"}},
       .outputs = {{kInitiator, "02b2"}, {"$", "0136"}}},
      {.name = "transfer before contract amount",
       .reply = {{"100"}, "100", true, 0},
       .options = {WithContractInvokeAmount("7")},
       .transfer_to = "TransferTarget", .transfer_amount = "5",
       .inputs = {{kInitiator, "64"}},
       .outputs = {{"TransferTarget", "05"}, {"trovexacon", "07"}, {kInitiator, "58"}}},
      {.name = "contract account pays and takes the change",
       .reply = {{"1000"}, "1000", true, 300},
       .with_contract_account = true,
       .inputs = {{kContract, "03e8"}},
       .outputs = {{kContract, "02bc"}, {"$", "012c"}}},
      {.name = "fee from the contract account: fee change with an empty amount",
       .reply = {{"1000"}, "1000", true, 300},
       .with_contract_account = true,
       .options = {WithOnlyFeeFromAccount(), WithFee("10")},
       .inputs = {{kInitiator, "03e8"}, {kContract, "0136"}},
       .outputs = {{kInitiator, "03e8"}, {"$", "0136"}, {kContract, ""}}},
      {.name = "fee from the contract account with gas 0 and fee 0: no fee outputs at all",
       .reply = {{"1000"}, "1000", true, 0},
       .with_contract_account = true,
       .options = {WithOnlyFeeFromAccount(), WithFee("0")},
       .inputs = {{kInitiator, "03e8"}, {kContract, ""}},
       .outputs = {{kInitiator, "03e8"}}},
      {.name = "no utxoOutput: no inputs and no change",
       .reply = {{}, "", false, 300},
       .inputs = {},
       .outputs = {{"$", "012c"}},
       .balanced = false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every row from a fresh copy, since a contract account set for one row would otherwise
    // carry over to the next.
    account_ = TestAccount();
    if (c.with_contract_account) {
      ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
    }
    Answer(c.reply);
    auto result = Generate(c.transfer_to, c.transfer_amount, c.options);
    ASSERT_TRUE(result) << result.error().text();
    const pb::Transaction& tx = *result->Tx;

    auto resolve = [&](const std::string& who) {
      if (who == kInitiator) {
        // Holds for this table only: the rows that combine a contract account with options all use
        // fee-from-account mode, where the initiator is the plain address. A new row with a
        // contract account and some other option needs a different test here.
        return c.with_contract_account && c.options.empty() ? std::string(kContractAccount)
                                                            : account_.Address;
      }
      if (who == kContract) return std::string(kContractAccount);
      return who;
    };
    // The counts are asserted before the loop because reading a missing repeated element by index
    // is not allowed. They also catch surplus entries, which the loop would not visit.
    ASSERT_EQ(tx.tx_inputs_size(), static_cast<int>(c.inputs.size()));
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(tx.tx_inputs(i).from_addr(), resolve(c.inputs[i].first)) << "input " << i;
      EXPECT_EQ(Hex(tx.tx_inputs(i).amount()), c.inputs[i].second) << "input " << i;
    }
    ASSERT_EQ(tx.tx_outputs_size(), static_cast<int>(c.outputs.size()));
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(tx.tx_outputs(i).to_addr(), resolve(c.outputs[i].first)) << "output " << i;
      EXPECT_EQ(Hex(tx.tx_outputs(i).amount()), c.outputs[i].second) << "output " << i;
      EXPECT_EQ(tx.tx_outputs(i).frozen_height(), 0);
    }
    TxCheckOptions check;
    // Turned off for the last row alone: it has no inputs and still an output of 300 to "$".
    check.require_balance = c.balanced;
    for (const auto& problem : CheckTransaction(tx, check)) ADD_FAILURE() << problem;
  }
}

// Three UTXOs of 10, 20 and 30 match the stated total of 60, and each input must keep the id and
// offset of its own UTXO.
TEST_F(AssemblyTest, InputsReferToTheSelectedUtxos) {
  Answer({{"10", "20", "30"}, "60", true, 0});
  auto result = Generate("", "", {});
  ASSERT_TRUE(result) << result.error().text();
  const auto& tx = *result->Tx;
  ASSERT_EQ(tx.tx_inputs_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tx.tx_inputs(i).ref_txid(), std::string(32, static_cast<char>('a' + i)));
    EXPECT_EQ(tx.tx_inputs(i).ref_offset(), i);
    EXPECT_EQ(tx.tx_inputs(i).frozen_height(), 0);
  }
}

TEST_F(AssemblyTest, HeaderFieldsAndContractResults) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = fake::FakeNode::DefaultPreExecReply(req);
        auto* r = resp->mutable_response();
        auto* in = r->add_inputs();
        in->set_bucket("goods");
        in->set_key("k1");
        auto* out = r->add_outputs();
        out->set_bucket("goods");
        out->set_key("k1");
        out->set_value("v1");
        auto* call = r->add_requests();
        call->set_module_name("wasm");
        call->set_contract_name("trovexacon");
        call->set_method_name("createGoods");
        (*call->mutable_args())["id"] = "1";
        auto* limit = call->add_resource_limits();
        limit->set_type(pb::DISK);
        limit->set_limit(99);
        // Neither this field nor the UTXO input below is among the three lists genTx copies, so
        // they must not disturb the result.
        r->add_response("ignored");
        r->add_utxoinputs()->set_amount("x");
        return grpc::Status::OK;
      });
  auto result =
      Generate("", "", {WithDesc("first goods"), WithOtherAuthRequire({"Other1", "Other2"})});
  ASSERT_TRUE(result) << result.error().text();
  const auto& tx = *result->Tx;
  EXPECT_EQ(tx.version(), 3);
  EXPECT_FALSE(tx.coinbase());
  EXPECT_FALSE(tx.autogen());
  EXPECT_EQ(tx.desc(), "first goods");
  EXPECT_EQ(tx.initiator(), account_.Address);
  // The initiator comes first and the further signers follow in the order given. No endorser
  // precedes them, because no fee transaction is involved.
  ASSERT_EQ(tx.auth_require_size(), 3);
  EXPECT_EQ(tx.auth_require(0), account_.Address);
  EXPECT_EQ(tx.auth_require(1), "Other1");
  EXPECT_EQ(tx.auth_require(2), "Other2");
  ASSERT_EQ(tx.tx_inputs_ext_size(), 1);
  EXPECT_EQ(tx.tx_inputs_ext(0).key(), "k1");
  ASSERT_EQ(tx.tx_outputs_ext_size(), 1);
  EXPECT_EQ(tx.tx_outputs_ext(0).value(), "v1");
  ASSERT_EQ(tx.contract_requests_size(), 1);
  EXPECT_EQ(tx.contract_requests(0).args().at("id"), "1");
  EXPECT_EQ(tx.contract_requests(0).resource_limits(0).limit(), 99);
  // Assembly sets none of the fields checked from here on, so they must still hold their protobuf
  // defaults.
  EXPECT_TRUE(tx.blockid().empty());
  EXPECT_EQ(tx.received_timestamp(), 0);
  EXPECT_FALSE(tx.has_xuper_sign());
  EXPECT_FALSE(tx.has_modify_block());
  EXPECT_FALSE(tx.has_hd_info());
  // Only the initiator signs: the further signers are still missing.
  TxCheckOptions check;
  check.require_all_auth_signs = false;
  for (const auto& problem : CheckTransaction(tx, check)) ADD_FAILURE() << problem;
}

// The account name stands alone as initiator, while the auth entry adds the address after a slash
// to say who signs for it.
TEST_F(AssemblyTest, ContractAccountAuthRequireEntry) {
  ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
  auto result = Generate("", "", {});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->Tx->initiator(), kContractAccount);
  ASSERT_EQ(result->Tx->auth_require_size(), 1);
  EXPECT_EQ(result->Tx->auth_require(0), std::string(kContractAccount) + "/" + account_.Address);
  EXPECT_TRUE(result->Tx->desc().empty());
  for (const auto& problem : CheckTransaction(*result->Tx)) ADD_FAILURE() << problem;
}

// Assembly on its own, on a proposal whose pre-execution reply is set by hand.
class GenTxTest : public AssemblyTest {
 protected:
  // Skips pre-execution and puts in a reply with gas 5 and one UTXO of 100, so without options or
  // a transfer the change is 95. Tests may edit preResp before calling genTx. Each call replaces
  // request_, so a proposal made earlier must no longer be used.
  std::unique_ptr<Proposal> MakeProposal(std::vector<RequestOption> options,
                                         const std::string& transfer_to = "",
                                         const std::string& transfer_amount = "") {
    auto req = NewRequest(&account_, "wasm", "trovexacon", "createGoods", {}, transfer_to,
                          transfer_amount, options);
    EXPECT_TRUE(req) << req.error().text();
    request_ = std::make_unique<Request>(*req);
    auto p = Proposal::NewProposal(client_.get(), request_.get(), &client_->cfg());
    EXPECT_TRUE(p) << p.error().text();
    pb::PreExecWithSelectUTXOResponse reply;
    reply.mutable_response()->set_gas_used(5);
    *reply.mutable_utxooutput()->add_utxolist() = MakeUtxo("100", account_.Address, 0);
    reply.mutable_utxooutput()->set_totalselected("100");
    (*p)->preResp = reply;
    return std::move(*p);
  }
};

TEST_F(GenTxTest, NonceAndTimestampDifferBetweenAssemblies) {
  auto p = MakeProposal({});
  // The two clock readings bracket both assemblies, so the times inside the transactions can be
  // checked without a tolerance.
  const auto before = std::chrono::system_clock::now();
  auto first = p->genTx();
  auto second = p->genTx();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(first && second);

  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const auto secs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // A nonce is the time in seconds followed by a number that may be padded with blanks on the
  // left.
  static const std::regex kNonce("^([0-9]+)( *[0-9]+)$");
  for (const auto* tx : {&*first, &*second}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tx->nonce(), m, kNonce)) << "'" << tx->nonce() << "'";
    // Without padding the first group is greedy and swallows most of the second number. For
    // "170000000012345678" it holds 17 digits, so it is cut to the ten digits that the seconds
    // have; with padding it is the seconds already.
    const long long s = std::stoll(m[1].str().substr(0, std::to_string(secs(before)).size()));
    EXPECT_GE(s, secs(before));
    EXPECT_LE(s, secs(after));
    // The second part is eight characters wide, blanks included, whatever its value.
    EXPECT_EQ(tx->nonce().size(), std::to_string(s).size() + 8) << "'" << tx->nonce() << "'";
    EXPECT_GE(tx->timestamp(), ns(before));
    EXPECT_LE(tx->timestamp(), ns(after));
  }
  // Both nonces will usually carry the same second, so the difference has to come from the second
  // part.
  EXPECT_NE(first->nonce(), second->nonce());
  EXPECT_LT(first->timestamp(), second->timestamp());
  // genTx leaves the proposal as it was.
  EXPECT_FALSE(p->tx.has_value());
  EXPECT_FALSE(p->complianceCheckTx.has_value());
}

TEST_F(GenTxTest, RefusesAmountsThatDoNotParse) {
  struct Case {
    std::string name;
    std::vector<RequestOption> options;
    std::string transfer_to, transfer_amount;
    // Overwrites the "100" that MakeProposal puts in, so a row that leaves this alone fails for
    // its own reason and not because of the total.
    std::string total_selected = "100";
    std::optional<std::string> fee_total;  // sets feePreResp
    std::string error = "invalid amount";
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "selected total does not parse", .total_selected = "1OO"},
      {.name = "selected total empty", .total_selected = ""},
      {.name = "negative transfer", .transfer_to = "Target", .transfer_amount = "-5"},
      {.name = "transfer target without amount", .transfer_to = "Target"},
      {.name = "transfer amount with blanks", .transfer_to = "Target", .transfer_amount = " 5"},
      {.name = "fee option does not parse", .options = {WithFee("ten")}},
      {.name = "invoke amount does not parse", .options = {WithContractInvokeAmount("1e3")}},
      {.name = "negative invoke amount", .options = {WithContractInvokeAmount("-1")}},
      {.name = "fee selection total does not parse",
       .options = {WithOnlyFeeFromAccount(), WithFee("1")}, .fee_total = "many",
       .error = "invalid proposal feePreResp totalSelected"},
      {.name = "fee selection short of the fee makes a negative fee change",
       .options = {WithOnlyFeeFromAccount(), WithFee("1")}, .fee_total = "2"},
  };
  // clang-format on
  ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
  // The refusals come from different steps. Unreadable totals and options stop ChooseUtxos or
  // calcSelfAmount, whereas "-5" and "-1" parse there and are refused only by makeTxOutput. In the
  // last row the fee is 1 plus gas 5, so a selection of 2 leaves -4, which makeTxOutput refuses as
  // well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeProposal(c.options, c.transfer_to, c.transfer_amount);
    p->preResp->mutable_utxooutput()->set_totalselected(c.total_selected);
    // Set by hand because MakeProposal asks no node for fee UTXOs. The UTXO of 6 matches the fee
    // of 1 plus gas 5; only the stated total varies between rows.
    if (c.fee_total) {
      pb::UtxoOutput fee;
      *fee.add_utxolist() = MakeUtxo("6", kContractAccount, 0);
      fee.set_totalselected(*c.fee_total);
      p->feePreResp = fee;
    }
    auto tx = p->genTx();
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().text(), c.error);
  }
}

// The transfer is 2 to the power 128, one more than a 128-bit integer can hold, and the selected
// total is 5 above it. Any rounding or wrap-around would change the outputs.
TEST_F(GenTxTest, HugeAmountsStayExact) {
  auto p = MakeProposal({}, "Target", "340282366920938463463374607431768211456");
  p->preResp->mutable_utxooutput()->set_totalselected("340282366920938463463374607431768211461");
  auto tx = p->genTx();
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_EQ(tx->tx_outputs_size(), 2);
  // A byte 01 followed by sixteen zero bytes, which is 32 zeros in hex.
  EXPECT_EQ(Hex(tx->tx_outputs(0).amount()), "01" + std::string(32, '0'));
  // 5 left minus gas 5 is no change; the gas goes to "$".
  EXPECT_EQ(tx->tx_outputs(1).to_addr(), "$");
  EXPECT_EQ(Hex(tx->tx_outputs(1).amount()), "05");
}

TEST_F(GenTxTest, ChangeHelpersShowTheirWork) {
  auto p = MakeProposal({WithFee("10"), WithContractInvokeAmount("3")}, "T", "2");
  auto change = calcSelfAmount(*p, Amount(100));
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, "80");  // 100 - 3 - 2 - 10 - gas 5
  // The same costs of 20 against a total of 1 give -19; the helper reports the shortfall as a
  // number and not as an error.
  auto negative = calcSelfAmount(*p, Amount(1));
  ASSERT_TRUE(negative);
  EXPECT_EQ(*negative, "-19");
  auto fee = calcAllFee(*p);
  ASSERT_TRUE(fee);
  EXPECT_EQ(fee->ToDecimal(), "15");
  // Takes the change as text from its caller and does not recompute it, so the negative value can
  // be passed in directly.
  auto outputs = generateMultiTxOutputs(*p, "-19", 5);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 3u);  // transfer, contract amount, fee; no negative change
  EXPECT_EQ((*outputs)[2].to_addr(), "$");
  // The change text is parsed before any output is made, so an unreadable one fails the whole
  // call.
  EXPECT_FALSE(generateMultiTxOutputs(*p, "x", 5));
}

}  // namespace
}  // namespace chainclient
