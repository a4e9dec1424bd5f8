// The query driver and pre-execution against the in-process fake node: what
// each mode sends, how replies are judged, and how failures read.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/errors.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/used_ports.h"
#include "wire/message_json.h"

namespace chainclient {
namespace {

using fake::FakeNode;
using testing_support::FreePort;

constexpr char kContractAccount[] = "XC1234567890123456@xuper";
// No test here puts this address into a configuration, yet the compliance modes expect it as the
// first entry of auth_require, so it has to match the default endorser address.
constexpr char kEndorserAddr[] = "TYyA3y8wdFZyzExtcbRNVd7ZZ2XXcfjdw";

pb::ContractResponse Reply(int status, const std::string& message, const std::string& body = "") {
  pb::ContractResponse r;
  r.set_status(status);
  r.set_message(message);
  r.set_body(body);
  return r;
}

// Gives each test its own fake node, an account that has just an address, since a query signs
// nothing, and a default configuration. A test that needs other settings calls UseConfig before
// Client.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = FakeNode::Start();
    ASSERT_TRUE(node_);
    account_.Address = "addrA";
    UseConfig(CommConfig{});
  }
  // The configuration belongs to the process, not to the fixture, so it is dropped here to keep
  // one test's modes out of the next.
  void TearDown() override { ResetInstanceForTesting(std::nullopt); }

  // Takes its own copy, so the endorser host filled in below does not reach the caller's object.
  // EndorserFailures relies on this when it applies one configuration twice.
  void UseConfig(CommConfig cfg) {
    // The fake node also serves the endorser's calls, and its address is known only once it runs,
    // so it is filled in here unless the test has switched that off.
    if (cfg.ComplianceCheck.IsNeedComplianceCheck && endorser_to_node_) {
      cfg.EndorseServiceHost = node_->address();
    }
    ResetInstanceForTesting(cfg);
  }
  // An empty target means this test's node. A failure is reported without stopping, because a
  // fatal assertion cannot be used in a function that returns a value.
  std::unique_ptr<XClient> Client(const std::string& target = "") {
    auto c = XClient::New(target.empty() ? node_->address() : target);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // Starts from the default reply and replaces just the contract responses and the gas. The
  // handler keeps its own copies, as it runs after this method has returned.
  void ReplyWith(std::vector<pb::ContractResponse> responses, int64_t gas = 0) {
    node_->OnPreExecWithSelectUTXO([responses, gas](const pb::PreExecWithSelectUTXORequest& req,
                                                    pb::PreExecWithSelectUTXOResponse* resp) {
      *resp = FakeNode::DefaultPreExecReply(req);
      resp->mutable_response()->clear_responses();
      for (const auto& r : responses) *resp->mutable_response()->add_responses() = r;
      resp->mutable_response()->set_gas_used(gas);
      return grpc::Status::OK;
    });
  }

  std::unique_ptr<FakeNode> node_;
  Account account_;
  // False keeps the endorser host that the test chose, such as a port where nobody listens;
  // UseConfig reads it at the time of the call.
  bool endorser_to_node_ = true;
};

TEST_F(QueryTest, DefaultModeSendsOnePreExecution) {
  auto client = Client();
  auto tx = client->QueryWasmContract(account_, "trovexacon", "queryRecords", {{"id", "7"}});
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(tx->ContractResponse);
  EXPECT_EQ(tx->ContractResponse->status(), 200);
  EXPECT_EQ(tx->ContractResponse->body(), "ok");
  // A query fills in the contract's response and nothing else, so the transaction pointer stays
  // null and the other members keep their defaults.
  EXPECT_FALSE(tx->Tx);
  EXPECT_EQ(tx->Bcname, "");
  EXPECT_EQ(tx->Fee, "");
  EXPECT_EQ(tx->GasUsed, 0);
  EXPECT_EQ(tx->DigestHash, "");

  EXPECT_EQ(node_->Methods(), std::vector<std::string>{"/pb.Xchain/PreExecWithSelectUTXO"});
  auto reqs = node_->PreExecRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The expected request is built by hand and compared as text, so a field that the client sets
  // beyond these fails the test just as a wrong value does.
  pb::PreExecWithSelectUTXORequest want;
  want.set_bcname("xuper");
  want.set_address("addrA");
  want.set_totalamount(0);
  auto* rpc = want.mutable_request();
  rpc->set_bcname("xuper");
  auto* ir = rpc->add_requests();
  ir->set_module_name("wasm");
  ir->set_contract_name("trovexacon");
  ir->set_method_name("queryRecords");
  (*ir->mutable_args())["id"] = "7";
  rpc->set_initiator("addrA");
  rpc->add_auth_require("addrA");
  EXPECT_EQ(reqs[0].DebugString(), want.DebugString());
  EXPECT_FALSE(reqs[0].has_header());
}

// One combination of switches, followed by what the client must send for it. The expectations are
// written out and not computed, so they do not repeat the client's own logic.
struct ModeCase {
  const char* name;
  bool contract_account;
  bool fee_from_account;
  bool compliance;
  bool compliance_fee;
  // What the pre-execution request must carry.
  const char* address;
  // With the fee of 5 that each mode uses, this is 5 normally, 15 when the compliance fee is added
  // on top, and 0 when the fee is to come from the contract account.
  int64_t total;
  // Order counts: with compliance on, the endorser's address comes first, then the entry for the
  // account itself.
  std::vector<std::string> auth_require;
  std::vector<std::string> methods;
};

class ModeTest : public QueryTest, public ::testing::WithParamInterface<ModeCase> {};

// Drives the proposal directly instead of the query driver, because the transaction version and
// the two stored pre-execution replies are not visible in a query's result.
TEST_P(ModeTest, SendsTheFieldsOfItsMode) {
  const ModeCase& m = GetParam();
  CommConfig cfg;
  cfg.ComplianceCheck.IsNeedComplianceCheck = m.compliance;
  cfg.ComplianceCheck.IsNeedComplianceCheckFee = m.compliance_fee;
  // A value unlike the usual 3, so the check below can tell whether the configured version was
  // taken. It is expected only with compliance on.
  cfg.TxVersion = 7;
  UseConfig(cfg);
  if (m.contract_account) {
    ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
  }
  // The gas is not zero, so a selection that asked for the fee alone would be told apart: 5 plus
  // 300 must give 305.
  ReplyWith({Reply(200, "", "r")}, 300);

  std::vector<RequestOption> opts{WithFee("5")};
  if (m.fee_from_account) opts.push_back(WithOnlyFeeFromAccount());
  auto client = Client();
  auto req = NewInvokeContractRequest(&account_, "wasm", "trovexacon", "queryRecords",
                                      {{"id", "7"}}, opts);
  ASSERT_TRUE(req) << req.error().text();
  auto proposal = Proposal::NewProposal(client.get(), &*req, &client->cfg());
  ASSERT_TRUE(proposal);
  EXPECT_EQ((*proposal)->txVersion, m.compliance ? 7 : 3);
  ASSERT_TRUE((*proposal)->PreExecWithSelectUtxo());
  EXPECT_TRUE((*proposal)->preResp);
  // The second reply exists only if a separate selection was made, which takes both the option and
  // compliance being off.
  EXPECT_EQ((*proposal)->feePreResp.has_value(), m.fee_from_account && !m.compliance);

  EXPECT_EQ(node_->Methods(), m.methods);
  // Either path fills this one message, decoded from the endorser's payload or taken from the
  // node's record, so the field checks below serve both.
  pb::PreExecWithSelectUTXORequest sent;
  if (m.compliance) {
    auto ereqs = node_->EndorserRequests();
    ASSERT_EQ(ereqs.size(), 1u);
    EXPECT_EQ(ereqs[0].requestname(), "PreExecWithFee");
    EXPECT_EQ(ereqs[0].bcname(), "xuper");
    EXPECT_FALSE(ereqs[0].has_fee());
    EXPECT_FALSE(ereqs[0].has_header());
    // The payload is exactly the message JSON form of the request.
    ASSERT_TRUE(wire::FromMessageJson(ereqs[0].requestdata(), &sent));
    EXPECT_EQ(ereqs[0].requestdata(), *wire::ToMessageJson(sent));
  } else {
    auto reqs = node_->PreExecRequests();
    ASSERT_EQ(reqs.size(), 1u);
    sent = reqs[0];
  }
  // The initiator equals the address that pays in each mode: the contract account when it acts
  // alone, otherwise the plain address.
  EXPECT_EQ(sent.address(), m.address);
  EXPECT_EQ(sent.request().initiator(), m.address);
  EXPECT_EQ(sent.totalamount(), m.total);
  EXPECT_EQ(std::vector<std::string>(sent.request().auth_require().begin(),
                                     sent.request().auth_require().end()),
            m.auth_require);

  if (m.fee_from_account && !m.compliance) {
    auto sel = node_->SelectUtxoRequests();
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].bcname(), "xuper");
    EXPECT_EQ(sel[0].address(), kContractAccount);
    EXPECT_EQ(sel[0].totalneed(), "305");  // fee 5 plus gas 300
    EXPECT_EQ(sel[0].publickey(), "");
    EXPECT_FALSE(sel[0].needlock());
  }
}

// How an address is named when it acts for a contract account: the account, a slash, the address.
// Here that is "XC1234567890123456@xuper/addrA".
const std::string kAuthCa = std::string(kContractAccount) + "/addrA";
const char kPreExec[] = "/pb.Xchain/PreExecWithSelectUTXO";
const char kSelect[] = "/pb.Xchain/SelectUTXO";
const char kEndorse[] = "/pb.xendorser/EndorserCall";

// The last mode asks for the fee from the account while compliance is on: the total is still 0,
// but no SelectUTXO follows. The names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(
        ModeCase{"plain", false, false, false, false, "addrA", 5, {"addrA"}, {kPreExec}},
        ModeCase{"contract_account",
                 true,
                 false,
                 false,
                 false,
                 kContractAccount,
                 5,
                 {kAuthCa},
                 {kPreExec}},
        ModeCase{"fee_from_account",
                 true,
                 true,
                 false,
                 false,
                 "addrA",
                 0,
                 {kAuthCa},
                 {kPreExec, kSelect}},
        ModeCase{"compliance",
                 true,
                 false,
                 true,
                 false,
                 "addrA",
                 5,
                 {kEndorserAddr, kAuthCa},
                 {kEndorse}},
        ModeCase{"compliance_fee",
                 false,
                 false,
                 true,
                 true,
                 "addrA",
                 15,
                 {kEndorserAddr, "addrA"},
                 {kEndorse}},
        ModeCase{"compliance_ignores_fee_from_account",
                 true,
                 true,
                 true,
                 false,
                 "addrA",
                 0,
                 {kEndorserAddr, kAuthCa},
                 {kEndorse}}),
    [](const auto& info) { return std::string(info.param.name); });

// A status of 400 or more in any response fails the query, and the first such response is the one
// reported: 200, 500, 404 gives 500. If none reaches 400, the last response is returned, so 201,
// 202, 203 gives 203.
TEST_F(QueryTest, ContractStatusRule) {
  struct {
    const char* name;
    std::vector<pb::ContractResponse> replies;
    const char* error;  // nullptr: success
    int want_status;    // of ContractResponse on success; 0: absent
  } cases[] = {
      {"first_of_400_or_more",
       {Reply(200, "a"), Reply(500, "boom"), Reply(404, "nf")},
       "contract invoke error status:500 message:boom",
       0},
      {"404", {Reply(404, "not found")}, "contract invoke error status:404 message:not found", 0},
      {"399_passes", {Reply(200, "a"), Reply(399, "b")}, nullptr, 399},
      {"last_of_several", {Reply(201, "a"), Reply(202, "b"), Reply(203, "c")}, nullptr, 203},
      {"none", {}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyWith(c.replies);
    auto client = Client();
    auto tx = client->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
    if (c.error) {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(tx) << tx.error().text();
    // Zero stands for no response expected: a reply with an empty response list is a success whose
    // pointer is null.
    if (c.want_status == 0) {
      EXPECT_FALSE(tx->ContractResponse);
    } else {
      ASSERT_TRUE(tx->ContractResponse);
      EXPECT_EQ(tx->ContractResponse->status(), c.want_status);
    }
  }
}

TEST_F(QueryTest, ContractStatusRuleAppliesOnTheEndorserPath) {
  CommConfig cfg;
  cfg.ComplianceCheck.IsNeedComplianceCheck = true;
  UseConfig(cfg);
  // No endorser handler is set, so the fake endorser answers from this same pre-execution handler,
  // and the status rule is tested on a reply that travelled as JSON.
  ReplyWith({Reply(200, "a"), Reply(403, "denied")});
  auto tx = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().text(), "contract invoke error status:403 message:denied");
}

TEST_F(QueryTest, RepliesWithMissingPartsAreNotACrash) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
        return grpc::Status::OK;  // no response, no utxoOutput
      });
  // A reply with nothing in it counts as a success without a contract response, the same outcome
  // as an empty response list.
  auto tx = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
  ASSERT_TRUE(tx) << tx.error().text();
  EXPECT_FALSE(tx->ContractResponse);
}

TEST_F(QueryTest, TransportFailuresReadAsRpcErrors) {
  // A port with no listener, so the connection is refused. The client must still be created, and
  // the failure must appear at the first call.
  auto dead = "127.0.0.1:" + std::to_string(FreePort());
  auto client = XClient::New(dead);
  ASSERT_TRUE(client) << "an unreachable node must not fail New";
  auto tx = (*client)->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
  ASSERT_FALSE(tx);
  // Searching backwards from position 0 matches only at the start of the text. The rest of the
  // description comes from gRPC and is not fixed here.
  EXPECT_EQ(tx.error().text().rfind(
                "PreExecWithSelectUTXO failed: rpc error: code = Unavailable desc = ", 0),
            0u)
      << tx.error().text();

  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away");
      });
  auto denied = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
  ASSERT_FALSE(denied);
  // The handler supplies the description itself, so this time the whole text can be compared.
  EXPECT_EQ(denied.error().text(),
            "PreExecWithSelectUTXO failed: rpc error: code = PermissionDenied desc = go away");
}

TEST_F(QueryTest, EndorserFailures) {
  CommConfig cfg;
  cfg.ComplianceCheck.IsNeedComplianceCheck = true;
  cfg.EndorseServiceHost = "127.0.0.1:" + std::to_string(FreePort());
  // Must be set before UseConfig, which would otherwise overwrite the dead address with that of
  // the running node.
  endorser_to_node_ = false;
  UseConfig(cfg);
  auto down = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().rfind(
                "EndorserCall PreExecWithFee failed: rpc error: code = Unavailable desc = ", 0),
            0u)
      << down.error().text();
  // The node is up and reachable, so this shows that the client does not fall back to it when the
  // endorser cannot be reached.
  EXPECT_TRUE(node_->Methods().empty());

  endorser_to_node_ = true;
  UseConfig(cfg);
  // Three ways to be wrong: not JSON at all, JSON that is not an object, and a known member with a
  // value of the wrong type. The call itself returns OK each time.
  for (const char* bad : {"{not json", "[1,2]", R"({"response":{"gas_used":"x"}})"}) {
    SCOPED_TRACE(bad);
    node_->OnEndorserCall([bad](const pb::EndorserRequest&, pb::EndorserResponse* resp) {
      resp->set_responsedata(bad);
      return grpc::Status::OK;
    });
    auto tx = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
    ASSERT_FALSE(tx);
    pb::PreExecWithSelectUTXOResponse scratch;
    // The expected text is taken from the decoder itself, which pins that the driver passes the
    // decoder's error on unchanged, with no prefix of its own.
    auto own = wire::FromMessageJson(bad, &scratch);
    ASSERT_FALSE(own);
    EXPECT_EQ(tx.error().text(), own.error().text());
  }

  // A reply whose members differ in letter case still decodes.
  node_->OnEndorserCall([](const pb::EndorserRequest&, pb::EndorserResponse* resp) {
    // The body is a bytes field, which JSON carries as base64, so "aGk=" must come out as "hi".
    // The member that the message does not know is skipped.
    resp->set_responsedata(
        R"({"Response":{"responses":[{"status":200,"body":"aGk="}]},"unknown":1})");
    return grpc::Status::OK;
  });
  auto ok = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(ok->ContractResponse);
  EXPECT_EQ(ok->ContractResponse->body(), "hi");
}

TEST_F(QueryTest, FeeFromAccountFailures) {
  ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
  {
    auto client = Client();
    // No fee option is given, so the fee is empty text. It is refused only when the amount for the
    // selection is worked out.
    auto req = NewInvokeContractRequest(&account_, "wasm", "trovexacon", "m", {},
                                        {WithOnlyFeeFromAccount()});
    ASSERT_TRUE(req);
    auto p = Proposal::NewProposal(client.get(), &*req, &client->cfg());
    ASSERT_TRUE(p);
    auto st = (*p)->PreExecWithSelectUtxo();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "invalid request fee: invalid amount");
    // The error keeps its identity under the added words, so callers can test for the kind of
    // failure without matching text.
    EXPECT_TRUE(st.error().Is(ErrInvalidAmount()));
    // The proposal holds no reply after the failure even though the node did answer, so a
    // half-finished pre-execution cannot be taken for a complete one.
    EXPECT_FALSE((*p)->preResp);
    // The node has pre-executed before the fee was judged.
    EXPECT_EQ(node_->Methods(), std::vector<std::string>{kPreExec});
  }
  node_->OnSelectUTXO([](const pb::UtxoInput&, pb::UtxoOutput*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "no utxo");
  });
  auto client = Client();
  auto tx = client->QueryWasmContract(account_, "trovexacon", "m", {},
                                      {WithOnlyFeeFromAccount(), WithFee("+7")});
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().text(),
            "SelectUTXO from contract account failed: rpc error: code = Internal desc = no utxo");
  auto sel = node_->SelectUtxoRequests();
  ASSERT_EQ(sel.size(), 1u);
  // The plus sign is gone and the default reply adds no gas, so "+7" is sent as "7".
  EXPECT_EQ(sel[0].totalneed(), "7");
}

// The contract account is asked for the fee plus the gas used, summed exactly.
TEST_F(QueryTest, FeeFromAccountAsksForFeePlusGas) {
  ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
  ReplyWith({Reply(200, "")}, 300);
  struct Case {
    std::string fee;
    std::string need;  // empty: refused as "invalid request fee"
  };
  // The 30-digit fee does not fit in 64 bits, so the sum has to be made in arbitrary precision. A
  // negative sum is sent as it is: -500 plus 300 gives -200. A trailing space, a hex prefix or a
  // lone sign makes the fee invalid.
  const Case cases[] = {
      {"5", "305"},
      {"+0", "300"},
      {"-7", "293"},
      {"-500", "-200"},
      {"123456789012345678901234567890", "123456789012345678901234568190"},
      {"", ""},
      {"1 ", ""},
      {"0x10", ""},
      {"-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("fee " + c.fee);
    // The node is shared by all the cases, so its record is emptied each time; otherwise the count
    // of one selection below would fail from the second accepted fee on.
    node_->ClearCalls();
    auto client = Client();
    auto tx = client->QueryWasmContract(account_, "trovexacon", "m", {},
                                        {WithOnlyFeeFromAccount(), WithFee(c.fee)});
    auto sel = node_->SelectUtxoRequests();
    if (c.need.empty()) {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().text(), "invalid request fee: invalid amount");
      // A fee that does not parse stops the query after the pre-execution but before the contract
      // account is asked for anything.
      EXPECT_TRUE(sel.empty());
      continue;
    }
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].totalneed(), c.need);
    EXPECT_EQ(sel[0].address(), kContractAccount);
  }
}

// Unlike a fee drawn from the contract account, a plain fee is parsed while the request is being
// built, so a bad one never reaches the network. The expected wording follows the number parsing
// errors of Go.
TEST_F(QueryTest, RefusedBeforeAnyRemoteCall) {
  auto client = Client();
  struct {
    const char* name;
    std::string contract;
    std::vector<RequestOption> opts;
    const char* error;
  } cases[] = {
      {"invoke_amount_without_contract",
       "",
       {WithContractInvokeAmount("3")},
       "can not set contract invoke amount"},
      {"bad_fee", "c", {WithFee("abc")}, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = client->QueryWasmContract(account_, c.contract, "m", {}, c.opts);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().text(), c.error);
  }
  // Checked once, after the loop: calls add up in the node's record, so a single one made by
  // either case would show here.
  EXPECT_TRUE(node_->Methods().empty());
}

// A reply of exactly `size` bytes: a response whose bcname fills the space.
pb::PreExecWithSelectUTXOResponse ReplyOfSize(size_t size) {
  pb::PreExecWithSelectUTXOResponse r;
  // The tag takes one byte, and the length takes four for any text from 2^21 to 2^28 - 1 bytes, so
  // this arithmetic holds only for sizes in that range. For 67108863 the text is 67108858 bytes
  // long.
  r.set_bcname(std::string(size - 5, 'b'));  // tag, four-byte length, text
  return r;
}

TEST_F(QueryTest, ReplyLimitIs64MiBLessOneByte) {
  // 67108864 is 64 * 1024 * 1024. The two sizes sit on either side of the limit: the first must
  // pass and the second, one byte longer, must be refused.
  for (size_t size : {size_t{67108863}, size_t{67108864}}) {
    SCOPED_TRACE(size);
    // Shared, so that storing the handler copies a pointer and not a message of 64 MiB.
    auto reply = std::make_shared<pb::PreExecWithSelectUTXOResponse>(ReplyOfSize(size));
    // Guards the size arithmetic above: a reply off by one byte would test the wrong side of the
    // limit.
    ASSERT_EQ(reply->ByteSizeLong(), size);
    node_->OnPreExecWithSelectUTXO(
        [reply](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = *reply;
          return grpc::Status::OK;
        });
    auto tx = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
    if (size == 67108863) {
      EXPECT_TRUE(tx) << tx.error().text();
    } else {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().text().rfind(
                    "PreExecWithSelectUTXO failed: rpc error: code = ResourceExhausted desc = ", 0),
                0u)
          << tx.error().text();
    }
  }
}

TEST_F(QueryTest, SlowNodeIsWaitedFor) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        // Long enough to show that the client does not give up quickly on a node that is merely
        // slow.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        *resp = FakeNode::DefaultPreExecReply(req);
        return grpc::Status::OK;
      });
  auto tx = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(tx->ContractResponse);
}

// Threads each make their own client for every query; all clients share the process's
// connection to the node, and every caller still gets its own answer.
TEST_F(QueryTest, ConcurrentClientsShareTheNodeConnection) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::DefaultPreExecReply(req);
        // Echo the argument so each caller can check it got its own answer.
        resp->mutable_response()->mutable_responses(0)->set_body(
            req.request().requests(0).args().at("id"));
        return grpc::Status::OK;
      });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  std::mutex mu;
  // The pointers serve only as identities to be counted and are never followed. Insertions come
  // from several threads, hence the mutex.
  std::set<const Connection*> connections;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Ids are distinct across threads because each thread makes fewer than 100 queries: thread
        // 2 uses 200 to 224.
        std::string id = std::to_string(t * 100 + i);
        auto c = XClient::New(node_->address());
        // A client that could not be made is skipped and not reported here; it shows up as a total
        // below 200.
        if (!c) continue;
        {
          std::lock_guard lock(mu);
          connections.insert((*c)->xconn().get());
        }
        auto tx = (*c)->QueryWasmContract(account_, "trovexacon", "queryRecords", {{"id", id}});
        if (tx && tx->ContractResponse && tx->ContractResponse->body() == id) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 25 queries. A query counts only if the body is its own id, so swapped replies
  // lower the total as failures do.
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(node_->PreExecRequests().size(), 200u);
  EXPECT_EQ(connections.size(), 1u);
  // One shared connection object may open several network connections to its target, so the node's
  // count has an upper bound and not an exact value.
  EXPECT_GE(node_->ConnectionCount(), 1u);
  EXPECT_LE(node_->ConnectionCount(), static_cast<size_t>(kConnectionsPerTarget));
}

// Counts the entries of /proc/self/fd, which Linux provides with one entry per open descriptor;
// "." and ".." are left out.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

// The fewest descriptors open over a few samples: connections of earlier tests' clients, still
// backing off from their stopped nodes, open a socket now and then for a moment, while a
// descriptor that a client kept would be in every sample.
int SettledDescriptors() {
  // Takes eleven samples over about a tenth of a second and keeps the lowest.
  int fewest = OpenDescriptors();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fewest = std::min(fewest, OpenDescriptors());
  }
  return fewest;
}

// Linux lists one directory per live thread here, so this also counts threads that gRPC started
// and not only those of the test.
int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// While the node is down, many concurrent queries fail at once and leave no threads behind:
// the target is resolved when the shared connection reconnects, not once per query on gRPC's
// executor, whose threads stay once started.
TEST_F(QueryTest, NodeDownGrowsNoThreads) {
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  auto query = [&] {
    auto c = XClient::New(dead);
    ASSERT_TRUE(c);
    auto tx = (*c)->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
    ASSERT_FALSE(tx);
    EXPECT_NE(tx.error().text().find("code = Unavailable"), std::string::npos)
        << tx.error().text();
  };
  // One query before the first count, so that threads which gRPC starts on first use are already
  // part of the baseline.
  query();
  const int before = Threads();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) threads.emplace_back([&] { query(); });
    // Joined before the next round and before the final count, so the test's own 32 threads are
    // not taken for leftovers.
    for (auto& th : threads) th.join();
  }
  // A little slack for gRPC's own pools; resolving per query on the executor added a thread
  // per concurrent query, up to twice the number of cores.
  EXPECT_LE(Threads(), before + 4);
}

// Clients come and go; the connections stay: a thousand queries, some on clients that are
// kept, open no descriptor beyond those of the first queries.
TEST_F(QueryTest, ClientsComeAndGoConnectionsStay) {
  auto run = [this](int count) {
    for (int i = 0; i < count; ++i) {
      auto tx = Client()->QueryWasmContract(account_, "trovexacon", "queryRecords", {});
      ASSERT_TRUE(tx) << tx.error().text();
    }
  };
  // The baseline comes after ten queries, when the shared connections are already open. With the 5
  // kept clients and the 985 queries below, that makes a thousand.
  run(10);
  // gRPC may open or close a descriptor of its own now and then (a poller's wake-up, a timer);
  // a descriptor per client would pass this slack at once.
  constexpr int kSlack = 2;
  const int after_ten = SettledDescriptors() + kSlack;
  {
    // These clients are still alive when the descriptors are counted, so the check covers clients
    // in use as well as destroyed ones. They go at the end of the block.
    std::vector<std::unique_ptr<XClient>> kept;
    for (int i = 0; i < 5; ++i) {
      kept.push_back(Client());
      ASSERT_TRUE(kept.back()->QueryWasmContract(account_, "trovexacon", "queryRecords", {}));
    }
    EXPECT_LE(SettledDescriptors(), after_ten);
  }
  run(985);
  EXPECT_LE(SettledDescriptors(), after_ten);
  EXPECT_LE(node_->ConnectionCount(), static_cast<size_t>(kConnectionsPerTarget));
}

// The asynchronous driver answers as the blocking one, call for call, in every mode and on
// every failure path, and completes on the queue's thread once its first call has started.
TEST_F(QueryTest, AsynchronousDriverAnswersAsTheBlockingOne) {
  // `setup` may change the configuration as well as the node's handlers, which is why it runs
  // before the configuration is applied.
  struct Case {
    const char* name;
    std::function<void(CommConfig&)> setup;
    std::vector<RequestOption> options;
  };
  const std::vector<Case> cases = {
      {"success", [this](CommConfig&) { ReplyWith({Reply(200, "", "rec")}); }, {}},
      {"contract status",
       [this](CommConfig&) { ReplyWith({Reply(200, ""), Reply(404, "gone")}); }, {}},
      {"node failure",
       [this](CommConfig&) {
         node_->OnPreExecWithSelectUTXO(
             [](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
               return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away");
             });
       },
       {}},
      {"fee from the contract account",
       [this](CommConfig&) {
         ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
         ReplyWith({Reply(200, "", "r")}, 300);
       },
       {WithOnlyFeeFromAccount(), WithFee("5")}},
      {"fee selection failure",
       [this](CommConfig&) {
         ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
         node_->OnSelectUTXO([](const pb::UtxoInput&, pb::UtxoOutput*) {
           return grpc::Status(grpc::StatusCode::INTERNAL, "no utxo");
         });
       },
       {WithOnlyFeeFromAccount(), WithFee("+7")}},
      {"invalid fee", [this](CommConfig&) {
         // Only the contract account is set, and the options name no fee, so both drivers fail
         // after the pre-execution has been answered.
         ASSERT_TRUE(account_.SetContractAccount(kContractAccount));
       },
       {WithOnlyFeeFromAccount()}},
      {"through the endorser",
       [this](CommConfig& cfg) {
         cfg.ComplianceCheck.IsNeedComplianceCheck = true;
         ReplyWith({Reply(200, "", "via endorser")});
       },
       {}},
      {"endorser reply that does not decode",
       [this](CommConfig& cfg) {
         cfg.ComplianceCheck.IsNeedComplianceCheck = true;
         node_->OnEndorserCall([](const pb::EndorserRequest&, pb::EndorserResponse* resp) {
           resp->set_responsedata("{not json");
           return grpc::Status::OK;
         });
       },
       {}},
  };
  CallQueue queue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Handlers and the account carry over from case to case. Without this, a contract account set
    // by one case would change the addresses sent in the next.
    node_->OnPreExecWithSelectUTXO(nullptr);
    node_->OnSelectUTXO(nullptr);
    node_->OnEndorserCall(nullptr);
    account_ = Account();
    account_.Address = "addrA";
    CommConfig cfg;
    c.setup(cfg);
    // The order is fixed: setup edits the configuration, UseConfig installs it, and only then is
    // the client made, since New takes no configuration of its own.
    UseConfig(cfg);
    auto client = Client();
    node_->ClearCalls();
    auto blocking = client->QueryWasmContract(account_, "trovexacon", "queryRecords",
                                              {{"id", "7"}}, c.options);
    const auto blocking_calls = node_->Methods();
    node_->ClearCalls();
    // Holds the result together with whether the callback ran on the queue's thread. That can be
    // asked only inside the callback, so it is recorded there.
    std::promise<std::pair<common::Result<Transaction>, bool>> got;
    client->QueryWasmContract(
        queue, account_, "trovexacon", "queryRecords", {{"id", "7"}},
        [&](common::Result<Transaction> tx) { got.set_value({std::move(tx), queue.OnQueueThread()}); },
        c.options);
    // Waits for the callback, which refers to the promise and the queue in this scope. The node's
    // record is read only after that.
    auto [async, on_queue] = got.get_future().get();
    EXPECT_EQ(node_->Methods(), blocking_calls);
    // With no offload given, replies are read where they arrive, on the queue's thread. A query
    // refused before its first call would instead complete on the calling thread, and the expected
    // value allows for that.
    EXPECT_EQ(on_queue, !blocking_calls.empty() || !node_->EndorserRequests().empty());
    ASSERT_EQ(async.has_value(), blocking.has_value());
    if (!blocking) {
      EXPECT_EQ(async.error().text(), blocking.error().text());
      continue;
    }
    // Presence is compared first, so that the text comparison below does not dereference a null
    // pointer on the asynchronous side.
    ASSERT_EQ(async->ContractResponse != nullptr, blocking->ContractResponse != nullptr);
    if (blocking->ContractResponse) {
      EXPECT_EQ(async->ContractResponse->DebugString(), blocking->ContractResponse->DebugString());
    }
  }
}

}  // namespace
}  // namespace chainclient
