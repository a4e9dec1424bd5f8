// The four routes end to end through the real HTTP server (in-process, ephemeral port)
// and the real chain client, against the in-process fake node: reply texts, what the
// node is sent, and that every posted transaction is one the node would accept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <regex>
#include <thread>

#include "chainclient/config/config.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/transaction/account.h"
#include "chainclient/transaction/tx_checker.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "service/http/server.h"
#include "service/record_operations.h"
#include "service/routes.h"
#include "service/test_http.h"
#include "service/testing_suites.h"
#include "wire/message_json.h"
#include "wire/txhash/txhash.h"

namespace service {
namespace {

using chainclient::fake::FakeNode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Full gRPC method names, in the form FakeNode records them. Tests compare them with Methods() and
// with the method of each entry in Calls().
constexpr char kPreExec[] = "/pb.Xchain/PreExecWithSelectUTXO";
constexpr char kPostTx[] = "/pb.Xchain/PostTx";
// "XC", sixteen digits and a suffix, a shape the service accepts. The '@' is not alphanumeric, so
// WriteForm sends it as %40.
constexpr char kContractAccount[] = "XC1234567890123456@xuper";

// A failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty mnemonic.
std::string NewMnemonic(crypto::Suite suite) {
  auto m = crypto::NewAccountMnemonic(suite, crypto::kLanguageSimplifiedChinese);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : std::string();
}


using testing::SuiteParam;

// Gives each test its own fake node and a server wired to it, once per crypto suite. Tests change
// the node's behaviour by replacing its handlers, drive the service through Post, and then read
// back what the node recorded.
class RoutesChainTest : public ::testing::TestWithParam<SuiteParam> {
 protected:
  void SetUp() override {
    chainclient::CommConfig cfg;
    cfg.Crypto = GetParam().config_crypto;
    chainclient::ResetInstanceForTesting(cfg);
    node_ = FakeNode::Start();
    ASSERT_TRUE(node_);
    // The default pre-execution succeeds and carries funds for a transaction. A test that sets
    // this handler again replaces the default for the requests that follow.
    node_->OnPreExecWithSelectUTXO(
        [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = FakeNode::FundedPreExecReply(req);
          return grpc::Status::OK;
        });
    // The writer's mnemonic is separate from the query mnemonic passed on the next line, so writes
    // and queries run as different accounts.
    caller_ = NewMnemonic(GetParam().suite);
    StartServer(node_->address(), NewMnemonic(GetParam().suite));
  }
  void TearDown() override {
    server_->Shutdown();
    chainclient::ResetInstanceForTesting(std::nullopt);
  }

  // SetUp calls this, and a test calls it again when it needs another node address, query mnemonic
  // or dump directory. The running server is shut down first; then ops_, reports_ and server_
  // point at the new set, whose derivation count starts again at zero.
  void StartServer(const std::string& node, const std::string& query_mnemonic,
                   std::shared_ptr<common::DumpDir> tx_dump = nullptr) {
    if (server_) server_->Shutdown();
    // Kept for the life of the process: connection threads may still hold them.
    static std::vector<std::unique_ptr<ChainRecordOperations>> all_ops;
    static std::vector<std::unique_ptr<testing::LogCapture>> all_reports;
    Settings settings;
    settings.node = node;
    settings.query_mnemonic = query_mnemonic;
    settings.tx_dump = std::move(tx_dump);
    // The vector holds pointers, so it can grow without moving the objects. The raw ops_ and the
    // reference inside the router therefore stay valid after later calls.
    auto* ops = all_ops.emplace_back(new ChainRecordOperations(std::move(settings))).get();
    ops_ = ops;
    auto* reports = all_reports.emplace_back(new testing::LogCapture).get();
    reports_ = reports;
    // The access log is dropped and the recovery reports are captured for reports_. The metrics
    // handler is left at its null default, so BuildRouter adds no metrics layer.
    RouterSinks sinks{[](std::string_view) {}, reports->Sink(), false};
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. Post
    // asks the server for the port it got.
    auto server = HttpServer::Listen(0, BuildRouter(*ops, std::move(sinks)));
    ASSERT_TRUE(server) << server.error().text();
    server_ = *server;
    // The detached thread holds its own shared_ptr, so the server object lives until Serve
    // returns, even after server_ has been pointed at another server.
    std::thread([s = server_] { (void)s->Serve(); }).detach();
  }

  // POSTs a URL-encoded form and returns the reply.
  testing::HttpResponse Post(const std::string& path, const std::string& body) {
    // Each call opens its own connection, so several threads may post at the same time, as
    // QueryAccountIsDerivedOnce does.
    testing::HttpConnection conn(server_->port());
    auto r = conn.RoundTrip(testing::Form(path, body));
    EXPECT_TRUE(r);
    return r ? *r : testing::HttpResponse{};
  }

  // The "resp" text of a 200 reply.
  static std::string Resp(const testing::HttpResponse& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("content-type"), "application/json; charset=utf-8");
    try {
      // at() throws when "resp" is missing and get() throws when it is not a string. Both end in
      // the handler below, as malformed JSON does, and the test fails with the body shown instead
      // of stopping on an exception.
      return nlohmann::json::parse(r.body).at("resp").get<std::string>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a resp object: " << r.body;
      return {};
    }
  }

  // Builds a write body whose first field is named by the route: "id" for /create and /update,
  // "address" for /addAdmin, which reads no desc. The first value goes in unescaped, so callers
  // must pass text that needs no escaping, such as "g7".
  std::string WriteForm(const std::string& first_name, const std::string& first,
                        const std::string& contract_account = kContractAccount) {
    std::string body = first_name + "=" + first;
    if (first_name == "id") body += "&desc=apples";
    return body + "&account=" + Escape(caller_) + "&contractAccount=" + Escape(contract_account);
  }

  static std::string Escape(const std::string& text) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for the UTF-8 bytes of a Chinese mnemonic. Byte 0xE4 gives the
    // indexes 14 and 4, so "%E4"; as a negative char it would index outside the table and be an
    // invalid argument to isalnum.
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHexUpper[c >> 4];
        out += kHexUpper[c & 15];
      }
    }
    return out;
  }

  // Checks the success text against the last posted transaction and the node's checks.
  void ExpectPostedSuccess(const std::string& text, const std::string& body) {
    // Reads the last post, so it must be called before another write is made. The ASSERT below
    // leaves only this helper, not the test that called it.
    auto posted = node_->PostTxRequests();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(text, "data:" + body + " TxID:" + common::Hex(posted.back().txid()));
    EXPECT_EQ(posted.back().txid().size(), 32u);
    // Goes over every post recorded since the last ClearCalls, not just the last one, and checks
    // the bytes as they arrived rather than a parsed copy.
    for (const auto& call : node_->Calls()) {
      if (call.method != kPostTx) continue;
      for (const auto& problem : chainclient::CheckPostTxRequestBytes(call.request_bytes)) {
        ADD_FAILURE() << problem;
      }
    }
  }

  // The method and arguments of the single contract call of the first pre-execution.
  std::pair<std::string, std::map<std::string, std::string>> PreExecCall() {
    // Looks only at the first recorded pre-execution, so a test that loops must call ClearCalls
    // before each round. With no request, or with other than one contract call, the result is
    // empty and the caller's comparison of the method name fails.
    auto reqs = node_->PreExecRequests();
    if (reqs.empty() || reqs[0].request().requests_size() != 1) return {};
    const auto& call = reqs[0].request().requests(0);
    EXPECT_EQ(call.contract_name(), "trovexacon");
    EXPECT_EQ(call.module_name(), "wasm");
    // Copying into an ordered std::map allows a direct comparison with the expected arguments,
    // whatever order the protobuf map iterates in.
    return {call.method_name(), {call.args().begin(), call.args().end()}};
  }

  std::unique_ptr<FakeNode> node_;
  // Not owned: ops_ and reports_ point into the static vectors of StartServer and always refer to
  // the latest server.
  ChainRecordOperations* ops_ = nullptr;
  std::shared_ptr<HttpServer> server_;
  testing::LogCapture* reports_ = nullptr;
  std::string caller_;
};

TEST_P(RoutesChainTest, QueryAnswersTheContractBodyAndPostsNothing) {
  std::string text = Resp(Post("/query", "id=7"));
  EXPECT_EQ(text, "data:ok");
  // The whole list is compared, so a second pre-execution or a post would fail the test too.
  EXPECT_EQ(node_->Methods(), (std::vector<std::string>{kPreExec}));
  auto [method, args] = PreExecCall();
  EXPECT_EQ(method, "queryRecords");
  EXPECT_EQ(args, (std::map<std::string, std::string>{{"id", "7"}}));
}

TEST_P(RoutesChainTest, QueryFailures) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is restarting");
      });
  std::string text = Resp(Post("/query", "id=7"));
  EXPECT_THAT(text, StartsWith("query err: "));
  EXPECT_THAT(text, HasSubstr("rpc error: code = Unavailable desc = node is restarting"));
  EXPECT_THAT(text, ::testing::EndsWith("\n"));
  EXPECT_EQ(node_->PostTxRequests().size(), 0u);
}

TEST_P(RoutesChainTest, QueryBodyThatIsNotUtf8IsStillAnswered) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::FundedPreExecReply(req);
        resp->mutable_response()->mutable_responses(0)->set_body("a\xff<");
        return grpc::Status::OK;
      });
  auto r = Post("/query", "id=7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"resp":"data:a\ufffd\u003c"})");
}

// The query account is derived once, by the first query, however many queries come at once;
// every query then pre-executes as that one account.
TEST_P(RoutesChainTest, QueryAccountIsDerivedOnce) {
  // Nothing is derived when the operations are built; the count moves only when a query arrives.
  EXPECT_EQ(ops_->queryAccountDerivations(), 0);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // Eight threads with four queries each make the 32 expected below. The counter is atomic
    // because all the threads add to it.
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        if (Resp(Post("/query", "id=7")) == "data:ok") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 32);
  EXPECT_EQ(ops_->queryAccountDerivations(), 1);
  auto reqs = node_->PreExecRequests();
  ASSERT_EQ(reqs.size(), 32u);
  for (const auto& r : reqs) EXPECT_EQ(r.address(), reqs[0].address());
}

// A query mnemonic that does not derive gives the same reply to every query, from the one
// derivation that failed.
TEST_P(RoutesChainTest, BadQueryMnemonic) {
  StartServer(node_->address(), "not a mnemonic");
  const std::string first = Resp(Post("/query", "id=7"));
  EXPECT_THAT(first, StartsWith("retrieveAccount err: "));
  // A different id gets the same text, and the count of one shows that the failed result was kept
  // and not tried again.
  EXPECT_EQ(Resp(Post("/query", "id=8")), first);
  EXPECT_EQ(ops_->queryAccountDerivations(), 1);
  EXPECT_TRUE(node_->Calls().empty());
}

// One write route as seen from both sides: the form field that carries the first value, and the
// contract method and arguments the node should receive.
struct WriteRoute {
  std::string path, first_name, method, failure_prefix;
  std::map<std::string, std::string> args;  // for first field "g7" and desc "apples"
};

// Form names and contract names differ: desc becomes "reason" for updateGoods, and address becomes
// "admin". /addAdmin shares the failure prefix of /update.
const WriteRoute kWriteRoutes[] = {
    {"/create", "id", "createGoods", "create err: ", {{"id", "g7"}, {"desc", "apples"}}},
    {"/update", "id", "updateGoods", "update err: ", {{"id", "g7"}, {"reason", "apples"}}},
    {"/addAdmin", "address", "addAdmin", "update err: ", {{"admin", "g7"}}},
};

TEST_P(RoutesChainTest, WritesPostASignedTransactionAndAnswerItsId) {
  for (const auto& route : kWriteRoutes) {
    SCOPED_TRACE(route.path);
    // Without this, Methods() would hold the earlier routes' calls and PreExecCall would read the
    // first route's request again.
    node_->ClearCalls();
    std::string text = Resp(Post(route.path, WriteForm(route.first_name, "g7")));
    EXPECT_EQ(node_->Methods(), (std::vector<std::string>{kPreExec, kPostTx}));
    ExpectPostedSuccess(text, "ok");
    auto [method, args] = PreExecCall();
    EXPECT_EQ(method, route.method);
    EXPECT_EQ(args, route.args);
    // The contract account names the initiator's authority.
    auto reqs = node_->PreExecRequests();
    ASSERT_FALSE(reqs.empty());
    ASSERT_GT(reqs[0].request().auth_require_size(), 0);
    EXPECT_THAT(reqs[0].request().auth_require(0), StartsWith(kContractAccount));
  }
}

TEST_P(RoutesChainTest, WriteWithEmptyContractBody) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::FundedPreExecReply(req);
        resp->mutable_response()->mutable_responses(0)->set_body("");
        return grpc::Status::OK;
      });
  std::string text = Resp(Post("/create", WriteForm("id", "g7")));
  // With an empty body nothing stands between "data:" and the space before "TxID:". regex_match
  // must cover the whole text, and the 32 ID bytes make 64 hex digits.
  EXPECT_TRUE(std::regex_match(text, std::regex("data: TxID:[0-9a-f]{64}"))) << text;
  ExpectPostedSuccess(text, "");
}

TEST_P(RoutesChainTest, WriteFailureTexts) {
  // Pre-execution still succeeds through the handler from SetUp, so these failures come from the
  // post, after the transaction was built.
  node_->OnPostTx([](const pb::TxStatus&, pb::CommonReply*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is restarting");
  });
  for (const auto& route : kWriteRoutes) {
    SCOPED_TRACE(route.path);
    std::string text = Resp(Post(route.path, WriteForm(route.first_name, "g7")));
    EXPECT_THAT(text, StartsWith(route.failure_prefix));
    EXPECT_THAT(text, HasSubstr("rpc error: code = Unavailable desc = node is restarting"));
    EXPECT_THAT(text, ::testing::EndsWith("\n"));
  }
}

// With a dump directory every posted transaction is copied there, named by its ID and by
// whether the node took it.
TEST_P(RoutesChainTest, DumpsPostedAndRefusedTransactions) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array. The "tx"
  // directory below it is not made here; Open has to create it.
  char tmpl[] = "/tmp/routes-dump-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto dump = common::DumpDir::Open(std::string(tmpl) + "/tx");
  ASSERT_TRUE(dump) << dump.error().text();
  StartServer(node_->address(), NewMnemonic(GetParam().suite), *dump);

  EXPECT_THAT(Resp(Post("/create", WriteForm("id", "g7"))), StartsWith("data:"));
  node_->OnPostTx([](const pb::TxStatus&, pb::CommonReply*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is restarting");
  });
  EXPECT_THAT(Resp(Post("/create", WriteForm("id", "g8"))), StartsWith("create err: "));
  // A write that ends before its post leaves nothing.
  EXPECT_THAT(Resp(Post("/create", WriteForm("id", "g9", "XC123"))), StartsWith("setContract"));

  const auto posted = node_->PostTxRequests();
  // The node records a refused post as well, so index 0 is the "g7" write and index 1 the refused
  // "g8". The write with the short contract account never reached it.
  ASSERT_EQ(posted.size(), 2u);
  std::map<std::string, std::string> files;  // outcome -> contents
  for (const auto& e : std::filesystem::directory_iterator(std::string(tmpl) + "/tx")) {
    const std::string name = e.path().filename().string();
    // The outcome is what follows the last '-', so a name ending in "-posted.pb" gives
    // "posted.pb". A second file with the same outcome makes the emplace below fail.
    const std::string outcome = name.substr(name.rfind('-') + 1);
    std::ostringstream bytes;
    bytes << std::ifstream(e.path(), std::ios::binary).rdbuf();
    EXPECT_TRUE(files.emplace(outcome, bytes.str()).second) << name;
    const std::string& txid = posted[outcome == "posted.pb" ? 0 : 1].txid();
    EXPECT_NE(name.find("-" + common::Hex(txid) + "-"), std::string::npos) << name;
  }
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [outcome, index] : {std::pair{"posted.pb", 0}, std::pair{"refused.pb", 1}}) {
    // The dump holds the bare transaction, while the node received it wrapped in a TxStatus, hence
    // the tx() in the comparison.
    pb::Transaction tx;
    ASSERT_TRUE(tx.ParseFromString(files[outcome])) << outcome;
    EXPECT_EQ(tx.txid(), posted[index].tx().txid()) << outcome;
  }
  std::filesystem::remove_all(tmpl);
}

TEST_P(RoutesChainTest, ContractAccountCheck) {
  // What passes is "XC" and sixteen digits at the very start, with anything or nothing after them.
  // Lower case, a leading space, too few digits and an empty value are refused.
  struct Case {
    std::string contract_account;
    bool passes;
  } cases[] = {
      {"XC1234567890123456@xuper", true},
      {"XC1234567890123456", true},
      {"XC1234567890123456anything", true},
      {"XC123", false},
      {"xc1234567890123456@xuper", false},
      {" XC1234567890123456", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contract_account);
    node_->ClearCalls();
    std::string text = Resp(Post("/create", WriteForm("id", "g7", c.contract_account)));
    if (c.passes) {
      ExpectPostedSuccess(text, "ok");
      auto reqs = node_->PreExecRequests();
      ASSERT_FALSE(reqs.empty());
      EXPECT_THAT(reqs[0].request().auth_require(0), StartsWith(c.contract_account + "/"));
    } else {
      // The text is compared whole, its spelling and final newline included. The refusal comes
      // before any call to the node.
      EXPECT_EQ(text, "setContractAccount err: conrtact account must be numbers of length 16\n");
      EXPECT_TRUE(node_->Calls().empty());
    }
  }
}

TEST_P(RoutesChainTest, BadMnemonicIsReportedBeforeTheContractAccount) {
  for (const auto& route : kWriteRoutes) {
    // Both fields are bad here, the '+' signs standing for spaces and "XC1" being too short, so
    // the prefix of the reply shows which one is checked first.
    std::string text =
        Resp(Post(route.path, route.first_name + "=g7&account=not+a+mnemonic&contractAccount=XC1"));
    EXPECT_THAT(text, StartsWith("retrieveAccount err: ")) << route.path;
  }
  EXPECT_TRUE(node_->Calls().empty());
}

TEST_P(RoutesChainTest, NoContractResponseIsAnInternalFailure) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::FundedPreExecReply(req);
        resp->mutable_response()->clear_responses();
        return grpc::Status::OK;
      });
  for (const std::string path : {"/query", "/create"}) {
    SCOPED_TRACE(path);
    reports_->Clear();
    // Both routes get the same form; /query reads only id from it.
    auto r = Post(path, WriteForm("id", "g7"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    auto reports = reports_->WaitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], HasSubstr("panic recovered:"));
  }
  // Serving goes on.
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::FundedPreExecReply(req);
        return grpc::Status::OK;
      });
  EXPECT_EQ(Resp(Post("/query", "id=7")), "data:ok");
}

TEST_P(RoutesChainTest, UnreachableNodeShowsAtTheCall) {
  // Nothing is expected to listen on port 1. The server still starts, and the connection failure
  // appears only in the reply to each request.
  StartServer("127.0.0.1:1", NewMnemonic(GetParam().suite));
  std::string text = Resp(Post("/create", WriteForm("id", "g7")));
  EXPECT_THAT(text, StartsWith("create err: "));
  EXPECT_THAT(text, HasSubstr("code = Unavailable"));
  EXPECT_THAT(Resp(Post("/query", "id=7")), StartsWith("query err: "));
}

TEST_P(RoutesChainTest, CreateWithComplianceCheck) {
  // The endorser signs with its own account of the configured suite.
  auto endorser = chainclient::RetrieveAccount(NewMnemonic(GetParam().suite),
                                               crypto::kLanguageSimplifiedChinese);
  ASSERT_TRUE(endorser) << endorser.error().text();
  chainclient::CommConfig cfg;
  cfg.Crypto = GetParam().config_crypto;
  cfg.EndorseServiceHost = node_->address();
  cfg.ComplianceCheck.IsNeedComplianceCheck = true;
  cfg.ComplianceCheck.IsNeedComplianceCheckFee = true;
  cfg.ComplianceCheck.ComplianceCheckEndorseServiceAddr = endorser->Address;
  // The server from SetUp is already running and is not restarted, so the new settings have to
  // take effect on the requests that follow.
  chainclient::ResetInstanceForTesting(cfg);

  // One fake node plays both parts, since the endorser host is its own address. The handler holds
  // endorser by reference, so no request may still be running when the test body returns; Post
  // waits for its reply.
  node_->OnEndorserCall([&](const pb::EndorserRequest& req, pb::EndorserResponse* resp) {
    if (req.requestname() == "PreExecWithFee") {
      pb::PreExecWithSelectUTXORequest inner;
      if (!wire::FromMessageJson(req.requestdata(), &inner)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad payload");
      }
      // The payloads travel as JSON inside the endorser messages: the inner request is decoded,
      // answered as the node would answer it, and encoded again.
      auto json = wire::ToMessageJson(FakeNode::FundedPreExecReply(inner));
      if (!json) return grpc::Status(grpc::StatusCode::INTERNAL, "cannot encode");
      resp->set_responsedata(*json);
      return grpc::Status::OK;
    }
    pb::TxStatus status;
    if (req.requestname() != "ComplianceCheck" ||
        !wire::FromMessageJson(req.requestdata(), &status)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unexpected request");
    }
    // The digest is computed from the transaction received, so the signature covers exactly what
    // the client sent. ExpectPostedSuccess later runs the node's checks on the posted result.
    auto digest = wire::MakeTxDigestHash(status.tx());
    if (!digest) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no digest");
    auto suite = chainclient::GetCryptoClient();
    auto key = suite->GetEcdsaPrivateKeyFromJsonStr(endorser->PrivateKey);
    if (!key) return grpc::Status(grpc::StatusCode::INTERNAL, "bad key");
    auto sig = suite->SignECDSA(*key, *digest);
    if (!sig) return grpc::Status(grpc::StatusCode::INTERNAL, "cannot sign");
    resp->mutable_endorsersign()->set_publickey(endorser->PublicKey);
    resp->mutable_endorsersign()->set_sign(*sig);
    resp->set_endorseraddress(endorser->Address);
    return grpc::Status::OK;
  });

  std::string text = Resp(Post("/create", WriteForm("id", "g7")));
  ExpectPostedSuccess(text, "ok");
  std::vector<std::string> names;
  for (const auto& r : node_->EndorserRequests()) names.push_back(r.requestname());
  EXPECT_THAT(names, ::testing::Contains("PreExecWithFee"));
  EXPECT_THAT(names, ::testing::Contains("ComplianceCheck"));
  // Pre-execution went to the endorser, not to the node.
  for (const auto& m : node_->Methods()) EXPECT_NE(m, kPreExec);
}

// Runs every test above once for each suite that BothSuites yields, with SuiteName supplying the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Suites, RoutesChainTest,
                         testing::BothSuites(), testing::SuiteName);

}  // namespace
}  // namespace service
