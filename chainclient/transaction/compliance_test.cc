/*
 * Runs contract calls through a real client against a fake node that also plays the endorser, then
 * examines what was sent. Configure installs the shared configuration, makes the client and
 * scripts the replies from a Scenario; Create sends one call; the tests read the recorded
 * requests. The scripted endorser signs a digest computed from the JSON it received, so its
 * signature fits the posted transaction only if the payload kept the body intact. The two tests
 * without a fixture call the output and input builders directly.
 */
#include "chainclient/transaction/compliance.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chainclient/transaction/account.h"
#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/errors.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/request.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/test_support.h"
#include "chainclient/transaction/tx_checker.h"
#include "crypto/crypto_client.h"
#include "wire/message_json.h"
#include "wire/txhash/txhash.h"

// Case tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace chainclient {
namespace {

constexpr char kFeeReceiver[] = "EndorserFeeReceiverAddress";
constexpr char kPostTx[] = "/pb.Xchain/PostTx";

using testing_support::Hex;
using testing_support::NewTestAccount;

// Made once and kept, so the address and keys stay the same between sending a request and
// comparing what arrived.
const Account& Initiator() {
  static const Account a = NewTestAccount();
  return a;
}
// The address goes into the configuration while the private key signs inside the scripted
// endorser, so both have to come from this one object.
const Account& Endorser() {
  static const Account a = NewTestAccount();
  return a;
}

TEST(ComplianceOutputTest, FeeOutputs) {
  struct Case {
    std::string address, amount;
    std::optional<std::string> hex;  // nullopt: no output
    std::string error;
  };
  const Case cases[] = {
      {.address = "Fee", .amount = "10", .hex = "0a"},
      {.address = "Fee", .amount = "0"},
      {.address = "", .amount = "10"},
      {.address = "", .amount = "-1"},  // no receiver: the amount is not even read
      {.address = "Fee", .amount = "-1", .error = "Invalid negative number"},
      {.address = "Fee", .amount = "ten", .error = "invalid amount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.amount);
    auto out = generateComplianceCheckTxOutput(c.address, c.amount);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    // `hex` doubles as the expected count: when set there is one output, when unset the call
    // succeeds with an empty list.
    ASSERT_EQ(out->size(), c.hex ? 1u : 0u);
    if (c.hex) {
      EXPECT_EQ(Hex((*out)[0].amount()), *c.hex);
      EXPECT_EQ((*out)[0].to_addr(), c.address);
      EXPECT_EQ((*out)[0].frozen_height(), 0);
    }
  }
  // Checks the identity of the error as well as its text, since callers can tell errors apart with
  // Is.
  EXPECT_TRUE(generateComplianceCheckTxOutput("Fee", "x").error().Is(ErrInvalidAmount()));
}

TEST(ComplianceInputTest, InputsAndChange) {
  pb::UtxoOutput set;
  auto* u = set.add_utxolist();
  // The single byte 0x64 is 100, in line with the selected total set below. The change is worked
  // out from that total, not from this amount.
  u->set_amount("\x64");
  u->set_toaddr("Me");
  u->set_reftxid("t1");
  u->set_refoffset(2);
  set.set_totalselected("100");

  auto r = generateComplianceCheckTxInput(&set, Amount(10), "Me");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->inputs.size(), 1u);
  EXPECT_EQ(r->inputs[0].ref_txid(), "t1");
  EXPECT_EQ(r->inputs[0].ref_offset(), 2);
  EXPECT_EQ(r->inputs[0].from_addr(), "Me");
  ASSERT_TRUE(r->change);
  // 100 - 10 = 90, which is 5a.
  EXPECT_EQ(Hex(r->change->amount()), "5a");
  EXPECT_EQ(r->change->to_addr(), "Me");

  // Nothing is left to return when the total just covers the need, and a total that is one short
  // gives no change and no error either.
  auto equal = generateComplianceCheckTxInput(&set, Amount(100), "Me");
  ASSERT_TRUE(equal);
  EXPECT_FALSE(equal->change);
  auto short_of = generateComplianceCheckTxInput(&set, Amount(101), "Me");
  ASSERT_TRUE(short_of);
  EXPECT_FALSE(short_of->change);

  // Amount takes digits only, so an exponent is refused and quoted in the message. With no set at
  // all the quoted text is empty and the message ends after the colon.
  set.set_totalselected("1e2");
  auto bad = generateComplianceCheckTxInput(&set, Amount(10), "Me");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid utxoOutputs.TotalSelected: 1e2");
  auto absent = generateComplianceCheckTxInput(nullptr, Amount(10), "Me");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "Invalid utxoOutputs.TotalSelected: ");
}

// What the endorser and the node are told to do in one case.
struct Scenario {
  // Governs only the fee transaction; Configure leaves the compliance check itself on in either
  // case.
  bool fee_switch = true;
  int64_t fee = 10;
  std::string fee_receiver = kFeeReceiver;
  // Kept as text so that a case can supply a total that does not parse.
  std::string total_selected = "100";
  // False removes the whole UTXO part from the pre-execution reply, and total_selected then has no
  // effect.
  bool has_utxo_output = true;
  int64_t gas = 0;
  int32_t tx_version = 0;
};

// Holds the fake node, the client and the switches that steer the scripted replies. The endorser
// handler captures `this` and looks up pre_exec_answer_ and the flags when a call comes in, so a
// test may change them after Configure. client_ is declared after node_ and is therefore destroyed
// before it.
class ComplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = fake::FakeNode::Start();
    ASSERT_TRUE(node_);
  }
  // The configuration is shared by the whole process; without the reset the next test would start
  // with this one's settings.
  void TearDown() override { ResetInstanceForTesting(std::nullopt); }

  // May be called repeatedly in one test: the node stays, while configuration, client and scripts
  // are replaced and the recorded calls dropped. A failing ASSERT in here ends only this function,
  // not the test that called it.
  void Configure(const Scenario& s) {
    CommConfig cfg;
    // Endorser and node share one address, so calls to either end up in the same record.
    cfg.EndorseServiceHost = node_->address();
    cfg.TxVersion = s.tx_version;
    cfg.ComplianceCheck.IsNeedComplianceCheck = true;
    cfg.ComplianceCheck.IsNeedComplianceCheckFee = s.fee_switch;
    cfg.ComplianceCheck.ComplianceCheckEndorseServiceFee = s.fee;
    cfg.ComplianceCheck.ComplianceCheckEndorseServiceFeeAddr = s.fee_receiver;
    cfg.ComplianceCheck.ComplianceCheckEndorseServiceAddr = Endorser().Address;
    // Has to precede XClient::New, which is given only an address and takes its settings from the
    // shared configuration.
    ResetInstanceForTesting(cfg);
    auto client = XClient::New(node_->address());
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    // Gives each scenario an empty record, on which the exact request counts in the tests depend.
    node_->ClearCalls();

    // Pre-execution goes to the endorser, which answers as a node would. The
    // compliance check signs what it is sent: the digest of the transaction
    // read back from the JSON payload.
    node_->OnEndorserCall([this](const pb::EndorserRequest& req, pb::EndorserResponse* resp) {
      if (req.requestname() == "PreExecWithFee") {
        pb::PreExecWithSelectUTXORequest inner;
        if (!wire::FromMessageJson(req.requestdata(), &inner)) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad payload");
        }
        resp->set_responsedata(*wire::ToMessageJson(pre_exec_answer_(inner)));
        return grpc::Status::OK;
      }
      if (req.requestname() != "ComplianceCheck") {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown");
      }
      // Both flags act on the compliance check alone; pre-execution has been answered further up,
      // so the failure strikes after the main transaction was assembled.
      if (endorser_down_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "endorser down");
      if (unsigned_reply_) return grpc::Status::OK;
      pb::TxStatus status;
      if (!wire::FromMessageJson(req.requestdata(), &status)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad payload");
      }
      auto digest = wire::MakeTxDigestHash(status.tx());
      if (!digest) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no digest");
      auto suite = GetCryptoClient();
      auto key = suite->GetEcdsaPrivateKeyFromJsonStr(Endorser().PrivateKey);
      auto sig = suite->SignECDSA(*key, *digest);
      resp->mutable_endorsersign()->set_publickey(Endorser().PublicKey);
      resp->mutable_endorsersign()->set_sign(*sig);
      resp->set_endorseraddress(Endorser().Address);
      return grpc::Status::OK;
    });
    // `s` is captured by value because the function outlives this call, and the argument may be a
    // temporary, as in Configure({}).
    pre_exec_answer_ = [s](const pb::PreExecWithSelectUTXORequest& req) {
      pb::PreExecWithSelectUTXOResponse resp = fake::FakeNode::DefaultPreExecReply(req);
      resp.mutable_response()->set_gas_used(s.gas);
      if (!s.has_utxo_output) {
        resp.clear_utxooutput();
        return resp;
      }
      auto* utxo = resp.mutable_utxooutput()->add_utxolist();
      // The one UTXO is worth the whole selected total. A text that does not parse leaves its
      // amount empty and still reaches the client through the total below.
      auto amount = Amount::Parse(s.total_selected);
      utxo->set_amount(amount ? amount->MagnitudeBytes() : "");
      utxo->set_toaddr(req.address());
      utxo->set_reftxid(std::string(32, '\x44'));
      // Differs from 0 and 1, the positions at which change occurs in the fee transaction, so the
      // offset of an input shows which transaction it spends.
      utxo->set_refoffset(3);
      resp.mutable_utxooutput()->set_totalselected(s.total_selected);
      return resp;
    };
  }

  InvokeResult Create() {
    // "id" is passed before "desc"; the payload test expects them sorted by name.
    return client_->InvokeWasmContract(Initiator(), "trovexacon", "createGoods",
                                       {{"id", "7"}, {"desc", "apples"}});
  }

  // Filters out the PreExecWithFee calls, which go through the same endorser method and the same
  // record.
  std::vector<pb::EndorserRequest> ComplianceRequests() const {
    std::vector<pb::EndorserRequest> out;
    for (auto& r : node_->EndorserRequests()) {
      if (r.requestname() == "ComplianceCheck") out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<fake::FakeNode> node_;
  std::unique_ptr<XClient> client_;
  std::function<pb::PreExecWithSelectUTXOResponse(const pb::PreExecWithSelectUTXORequest&)>
      pre_exec_answer_;
  bool endorser_down_ = false;
  // The call itself succeeds but carries no signature, so only the client's own look at the reply
  // can catch it.
  bool unsigned_reply_ = false;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Marks the initiator in the tables, whose address is known only at run time; `resolve` puts the
// address in.
constexpr char kMe[] = "<initiator>";

// One row of the table: the scenario and the shape both transactions must have. When `error` is
// set the remaining expectations are not looked at.
struct FeeCase {
  std::string name;
  Scenario scenario;
  std::string error;                    // empty: success
  Pairs fee_outputs;                    // (receiver, amount hex) of the fee transaction
  std::vector<int> main_input_offsets;  // offsets into the fee transaction (or the pre-exec UTXO)
  Pairs main_outputs;
};

// In the first row 100 splits into a fee of 10 (0a) and change of 90 (5a). The main transaction
// spends that change, found at position 1 behind the fee, and splits it into 3 for "$" (03) and 87
// for the initiator (57). With the switch off the full 100 is spent, leaving 97 (61). When the fee
// uses up the total there is no change, so the main transaction has neither inputs nor outputs.
TEST_F(ComplianceTest, FeeTransactionTable) {
  // clang-format off
  const std::vector<FeeCase> cases = {
      {.name = "fee 10 of 100",
       .scenario = {.gas = 3},
       .fee_outputs = {{kFeeReceiver, "0a"}, {kMe, "5a"}},
       .main_input_offsets = {1},
       .main_outputs = {{kMe, "57"}, {"$", "03"}}},
      {.name = "fee 0: everything back at position 0",
       .scenario = {.fee = 0},
       .fee_outputs = {{kMe, "64"}},
       .main_input_offsets = {0},
       .main_outputs = {{kMe, "64"}}},
      {.name = "total equal to the fee",
       .scenario = {.total_selected = "10"},
       .fee_outputs = {{kFeeReceiver, "0a"}},
       .main_input_offsets = {},
       .main_outputs = {}},
      {.name = "empty fee receiver: no fee output, the change still less the fee",
       .scenario = {.fee_receiver = ""},
       .fee_outputs = {{kMe, "5a"}},
       .main_input_offsets = {0},
       .main_outputs = {{kMe, "5a"}}},
      {.name = "negative fee",
       .scenario = {.fee = -5},
       .error = "Invalid negative number"},
      {.name = "selected total that does not parse",
       .scenario = {.total_selected = "1OO"},
       .error = "Invalid utxoOutputs.TotalSelected: 1OO"},
      {.name = "missing utxoOutput",
       .scenario = {.has_utxo_output = false},
       .error = "Invalid utxoOutputs.TotalSelected: "},
      {.name = "fee switch off: the pre-execution's UTXO is spent directly",
       .scenario = {.fee_switch = false, .gas = 3},
       .main_input_offsets = {3},
       .main_outputs = {{kMe, "61"}, {"$", "03"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.scenario);
    auto result = Create();
    const std::string me = Initiator().Address;
    auto resolve = [&](const std::string& who) { return who == kMe ? me : who; };

    // These errors arise while the fee transaction is being built, so neither a compliance check
    // nor a post may be on record. The total "1OO" is written with the letter O, which is why it
    // does not parse.
    if (!c.error.empty()) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->text(), c.error);
      EXPECT_FALSE(result.tx);
      EXPECT_TRUE(ComplianceRequests().empty());
      for (const auto& m : node_->Methods()) EXPECT_NE(m, kPostTx);
      continue;
    }
    ASSERT_FALSE(result.error) << result.error->text();
    auto checks = ComplianceRequests();
    ASSERT_EQ(checks.size(), 1u);
    const pb::EndorserRequest& check = checks[0];
    const auto posted = node_->PostTxRequests();
    ASSERT_EQ(posted.size(), 1u);
    const pb::Transaction& main = posted[0].tx();

    if (c.scenario.fee_switch) {
      ASSERT_TRUE(check.has_fee());
      const pb::Transaction& fee_tx = check.fee();
      // The fee transaction: signed by the initiator alone, its only signer.
      EXPECT_EQ(fee_tx.initiator(), me);
      ASSERT_EQ(fee_tx.auth_require_size(), 1);
      EXPECT_EQ(fee_tx.auth_require(0), me);
      EXPECT_EQ(fee_tx.version(), c.scenario.tx_version);
      EXPECT_TRUE(fee_tx.desc().empty());
      EXPECT_EQ(fee_tx.contract_requests_size(), 0);
      EXPECT_FALSE(fee_tx.nonce().empty());
      ASSERT_EQ(fee_tx.tx_inputs_size(), 1);
      // Offset 3 belongs to the scripted UTXO, so the fee transaction spends what the
      // pre-execution selected.
      EXPECT_EQ(fee_tx.tx_inputs(0).ref_offset(), 3);
      ASSERT_EQ(fee_tx.tx_outputs_size(), static_cast<int>(c.fee_outputs.size()));
      for (size_t i = 0; i < c.fee_outputs.size(); ++i) {
        EXPECT_EQ(fee_tx.tx_outputs(i).to_addr(), resolve(c.fee_outputs[i].first)) << i;
        EXPECT_EQ(Hex(fee_tx.tx_outputs(i).amount()), c.fee_outputs[i].second) << i;
      }
      TxCheckOptions fee_check;
      // Without a receiver the fee output is missing but the change is still reduced by the fee:
      // 100 goes in and 90 comes out, so the balance rule cannot be asked for.
      fee_check.require_balance = !c.scenario.fee_receiver.empty();
      for (const auto& p : CheckTransaction(fee_tx, fee_check)) ADD_FAILURE() << p;

      // The main transaction spends the fee transaction's change.
      ASSERT_EQ(main.tx_inputs_size(), static_cast<int>(c.main_input_offsets.size()));
      for (size_t i = 0; i < c.main_input_offsets.size(); ++i) {
        // Together, ID and offset tie the input to the change output: offset 1 when a fee output
        // comes first, 0 when there is none.
        EXPECT_EQ(main.tx_inputs(i).ref_txid(), fee_tx.txid());
        EXPECT_EQ(main.tx_inputs(i).ref_offset(), c.main_input_offsets[i]);
        EXPECT_EQ(main.tx_inputs(i).from_addr(), me);
      }
      ASSERT_EQ(main.auth_require_size(), 2);
      EXPECT_EQ(main.auth_require(0), Endorser().Address);
      EXPECT_EQ(main.auth_require(1), me);
      for (const auto& p : CheckPostTxRequestBytes(posted[0].SerializeAsString())) {
        ADD_FAILURE() << p;
      }
    } else {
      // With no fee transaction the endorser gets none, and the main transaction falls back to the
      // UTXO of the pre-execution.
      EXPECT_FALSE(check.has_fee());
      ASSERT_EQ(main.tx_inputs_size(), 1);
      EXPECT_EQ(main.tx_inputs(0).ref_offset(), 3);
      EXPECT_EQ(main.tx_inputs(0).ref_txid(), std::string(32, '\x44'));
      // The endorser signs though it is not among the required signers.
      ASSERT_EQ(main.auth_require_size(), 1);
      EXPECT_EQ(main.auth_require(0), me);
      // This branch verifies signatures and ID directly. Both signatures must fit the digest
      // although only one signer is listed.
      auto digest = wire::MakeTxDigestHash(main);
      ASSERT_TRUE(digest);
      for (const auto& sig : main.auth_require_signs()) {
        auto ok = crypto::VerifySignature(sig.publickey(), *digest, sig.sign());
        // The result answers two questions, whether the check could be carried out and what it
        // found, and both must hold.
        EXPECT_TRUE(ok && *ok);
      }
      EXPECT_EQ(*wire::MakeTxId(main), main.txid());
    }
    ASSERT_EQ(main.tx_outputs_size(), static_cast<int>(c.main_outputs.size()));
    for (size_t i = 0; i < c.main_outputs.size(); ++i) {
      EXPECT_EQ(main.tx_outputs(i).to_addr(), resolve(c.main_outputs[i].first)) << i;
      EXPECT_EQ(Hex(main.tx_outputs(i).amount()), c.main_outputs[i].second) << i;
    }
    // Signature layouts: the endorser first, then the initiator.
    ASSERT_EQ(main.auth_require_signs_size(), 2);
    EXPECT_EQ(main.auth_require_signs(0).publickey(), Endorser().PublicKey);
    EXPECT_EQ(main.auth_require_signs(1).publickey(), Initiator().PublicKey);
    // The endorser signs only among the auth_require signatures; the initiator's list holds the
    // initiator alone.
    ASSERT_EQ(main.initiator_signs_size(), 1);
    EXPECT_EQ(main.initiator_signs(0).publickey(), Initiator().PublicKey);
  }
}

// Compares the payload as text, so the order of members counts as well as their values.
// totalAmount is the scenario's default fee of 10, and the endorser stands before the initiator in
// auth_require.
TEST_F(ComplianceTest, PreExecWithFeePayloadBytes) {
  Configure({});
  auto result = Create();
  ASSERT_FALSE(result.error) << result.error->text();
  const auto requests = node_->EndorserRequests();
  ASSERT_GE(requests.size(), 1u);
  // Pre-execution is the first thing asked of the endorser; the compliance check needs its result
  // and comes later.
  const pb::EndorserRequest& pre = requests[0];
  EXPECT_EQ(pre.requestname(), "PreExecWithFee");
  EXPECT_EQ(pre.bcname(), "xuper");
  // No fee transaction can exist yet, because it is built from the UTXOs that this very call
  // returns.
  EXPECT_FALSE(pre.has_fee());
  EXPECT_FALSE(pre.has_header());
  const std::string me = Initiator().Address;
  // Arguments sorted by name, values in base64: "apples" and "7".
  EXPECT_EQ(pre.requestdata(),
            "{\"bcname\":\"xuper\",\"address\":\"" + me +
                "\",\"totalAmount\":10,\"request\":{\"bcname\":\"xuper\",\"requests\":[{"
                "\"module_name\":\"wasm\",\"contract_name\":\"trovexacon\",\"method_name\":"
                "\"createGoods\",\"args\":{\"desc\":\"YXBwbGVz\",\"id\":\"Nw==\"}}],"
                "\"initiator\":\"" +
                me + "\",\"auth_require\":[\"" + Endorser().Address + "\",\"" + me + "\"]}}");
}

TEST_F(ComplianceTest, ComplianceCheckPayloadIsTheUnsignedBody) {
  for (int32_t version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    Configure({.tx_version = version});
    auto result = Create();
    ASSERT_FALSE(result.error) << result.error->text();
    auto checks = ComplianceRequests();
    ASSERT_EQ(checks.size(), 1u);
    const std::string& json = checks[0].requestdata();
    EXPECT_EQ(checks[0].bcname(), "xuper");

    // Exactly the posted body without txid and signatures.
    pb::TxStatus expected;
    expected.set_bcname("xuper");
    *expected.mutable_tx() = *result.tx->Tx;
    // These three fields are filled in only after the endorser has answered, so they are taken out
    // of the posted transaction before the two bodies are compared.
    expected.mutable_tx()->clear_txid();
    expected.mutable_tx()->clear_initiator_signs();
    expected.mutable_tx()->clear_auth_require_signs();
    EXPECT_EQ(json, *wire::ToMessageJson(expected));
    EXPECT_EQ(json.rfind("{\"bcname\":\"xuper\",\"tx\":{", 0), 0u);
    EXPECT_EQ(json.find("\"txid\""), std::string::npos);
    EXPECT_EQ(json.find("_signs"), std::string::npos);
    const std::string member = "\"version\":" + std::to_string(version) + ",";
    // Zero is the field's default and is left out of the JSON, while versions 1 and 2 must be
    // written out.
    if (version == 0) {
      EXPECT_EQ(json.find("\"version\""), std::string::npos);
    } else {
      EXPECT_NE(json.find(member), std::string::npos);
    }

    // The node recomputes digest and ID of this version from the bytes it got.
    const auto calls = node_->Calls();
    // The post has to be the last call of all, after the endorser has signed.
    ASSERT_EQ(calls.back().method, kPostTx);
    EXPECT_EQ(node_->PostTxRequests().at(0).tx().version(), version);
    for (const auto& p : CheckPostTxRequestBytes(calls.back().request_bytes)) {
      ADD_FAILURE() << p;
    }
  }
}

TEST_F(ComplianceTest, TheEnvelopeNamesTheEndorserEvenWithoutFee) {
  Configure({.fee_switch = false});
  auto result = Create();
  ASSERT_FALSE(result.error) << result.error->text();
  pb::PreExecWithSelectUTXORequest inner;
  ASSERT_TRUE(wire::FromMessageJson(node_->EndorserRequests().at(0).requestdata(), &inner));
  // The endorser is named in the pre-execution request here, though the posted transaction of the
  // same setup lists only the initiator, as the fee table shows.
  ASSERT_EQ(inner.request().auth_require_size(), 2);
  EXPECT_EQ(inner.request().auth_require(0), Endorser().Address);
  // The scenario still holds a fee of 10, but with the switch off none of it is asked for.
  EXPECT_EQ(inner.totalamount(), 0);
  // No fee selection on this path, and no node pre-execution.
  for (const auto& m : node_->Methods()) {
    EXPECT_NE(m, "/pb.Xchain/SelectUTXO");
    EXPECT_NE(m, "/pb.Xchain/PreExecWithSelectUTXO");
  }
}

TEST_F(ComplianceTest, EndorserFailuresPostNothing) {
  struct Case {
    std::string name;
    bool down = false;
    bool unsigned_reply = false;
    bool malformed_pre_exec = false;
    // Empty means that some error is required but its wording is left open, as for the malformed
    // JSON.
    std::string error;
  };
  const Case cases[] = {
      {.name = "endorser down",
       .down = true,
       .error = "EndorserCall ComplianceCheck failed: rpc error: code = Unavailable desc = "
                "endorser down"},
      {.name = "reply without signature",
       .unsigned_reply = true,
       .error = "EndorserCall ComplianceCheck failed: endorser reply has no signature"},
      {.name = "malformed pre-execution JSON", .malformed_pre_exec = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({});
    endorser_down_ = c.down;
    unsigned_reply_ = c.unsigned_reply;
    // Replaces the handler that Configure installed, so it has to come after that call. The
    // truncated JSON ends the request at pre-execution, and no compliance check may follow.
    if (c.malformed_pre_exec) {
      node_->OnEndorserCall([](const pb::EndorserRequest&, pb::EndorserResponse* resp) {
        resp->set_responsedata("{\"response\":");
        return grpc::Status::OK;
      });
    }
    auto result = Create();
    ASSERT_TRUE(result.error);
    if (!c.error.empty()) {
      EXPECT_EQ(result.error->text(), c.error);
    }
    EXPECT_FALSE(result.tx);
    for (const auto& m : node_->Methods()) EXPECT_NE(m, kPostTx);
    if (c.malformed_pre_exec) {
      EXPECT_TRUE(ComplianceRequests().empty());
    }
    // Configure does not touch these flags, so they are cleared here before the next case.
    endorser_down_ = unsigned_reply_ = false;
  }
}

TEST_F(ComplianceTest, VersionFollowsTheConfiguration) {
  for (int32_t version : {0, 1, 5}) {
    Configure({.tx_version = version});
    auto req = NewInvokeContractRequest(&Initiator(), "wasm", "trovexacon", "createGoods", {});
    ASSERT_TRUE(req);
    auto p = Proposal::NewProposal(client_.get(), &*req, &client_->cfg());
    ASSERT_TRUE(p);
    // Under the fixture's configuration the version reaches the proposal unchanged.
    EXPECT_EQ((*p)->txVersion, version);
  }
  // Sets nothing but the version and leaves the other settings at their defaults. The proposal
  // then carries 3 for a configured 2, whereas under Configure a 2 stays 2, as the payload test
  // shows.
  ResetInstanceForTesting(CommConfig{.TxVersion = 2});
  auto client = XClient::New(node_->address());
  ASSERT_TRUE(client);
  auto req = NewInvokeContractRequest(&Initiator(), "wasm", "trovexacon", "createGoods", {});
  auto p = Proposal::NewProposal(client->get(), &*req, &(*client)->cfg());
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->txVersion, 3);
}

}  // namespace
}  // namespace chainclient
