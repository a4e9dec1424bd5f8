// End-to-end: the service binary against the local chain, driven over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "devchain/e2e/harness.h"

namespace devchain::e2e {
namespace {

constexpr char kAccount[] = "XC1111111111111111@xuper";   // the writer's, administrator
constexpr char kOther[] = "XC2222222222222222@xuper";     // someone else's, administrator
constexpr char kStranger[] = "XC3333333333333333@xuper";  // the stranger's, not administrator
constexpr char kBroke[] = "XC9999999999999999@xuper";     // unfunded
constexpr char kFeeAddr[] = "XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX";

struct Mode {
  const char* name;
  bool gm;
  bool compliance;
  bool fee;
  int version;  // written to conf/sdk.yaml; used only with compliance checks
};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// One local chain and one service, in a scratch directory of their own.
class LocalSetup {
 public:
  explicit LocalSetup(const Mode& mode) : mode_(mode) {
    dir_ = MakeScratchDir();
    std::filesystem::create_directories(dir_ + "/conf");
    query_ = NewTestAccount(mode.gm);
    writer_ = NewTestAccount(mode.gm);
    stranger_ = NewTestAccount(mode.gm);
    endorser_ = NewTestAccount(false);
  }
  ~LocalSetup() {
    service_.Stop();
    chain_.Stop();
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Genesis lines for the standard accounts; tests may add more before Start.
  std::string extra_accounts, extra_funds, extra_admins;

  // Adds `count` funded contract accounts before Start, each an administrator with a writer of
  // its own, named "XC" + `stem` (14 digits) + two digits + "@xuper".
  struct Writers {
    std::vector<TestAccount> accounts;
    std::vector<std::string> names;
  };
  Writers AddFundedWriters(int count, const char* stem) {
    Writers w;
    for (int i = 0; i < count; ++i) {
      w.accounts.push_back(NewTestAccount(false));
      char name[32];
      std::snprintf(name, sizeof name, "XC%s%02d@xuper", stem, i);
      w.names.push_back(name);
      extra_accounts +=
          "  - {name: " + Quote(name) + ", signers: [" + Quote(w.accounts[i].address) + "]}\n";
      extra_funds += "  - {to: " + Quote(name) + ", amount: 1000000, utxos: 8}\n";
      extra_admins += ", " + Quote(name);
    }
    return w;
  }

  bool Start() {
    std::string g = "chain: xuper\naccounts:\n";
    g += "  - {name: " + Quote(kAccount) + ", signers: [" + Quote(writer_.address) + "]}\n";
    g += "  - {name: " + Quote(kOther) + ", signers: [" + Quote(stranger_.address) + "]}\n";
    g += "  - {name: " + Quote(kStranger) + ", signers: [" + Quote(stranger_.address) + "]}\n";
    g += extra_accounts;
    g += "funds:\n";
    for (const auto& to : {std::string(kAccount), writer_.address}) {
      g += "  - {to: " + Quote(to) + ", amount: 100000000, utxos: 16}\n";
    }
    for (const auto& to : {std::string(kOther), std::string(kStranger), stranger_.address}) {
      g += "  - {to: " + Quote(to) + ", amount: 100000000, utxos: 4}\n";
    }
    g += "  - {to: " + Quote(query_.address) + ", amount: 1000, utxos: 8}\n";
    g += extra_funds;
    g += "admins: [" + Quote(kAccount) + ", " + Quote(kOther) + extra_admins + "]\n";
    g += "endorser: {mnemonic: " + Quote(endorser_.mnemonic) +
         ", address: " + Quote(endorser_.address) + ", fee: 10, feeAddress: " + Quote(kFeeAddr) +
         "}\n";
    WriteFile(dir_ + "/genesis.yaml", g);
    if (!StartChain("127.0.0.1:0", "127.0.0.1:0")) return false;

    std::string conf = "endorseServiceHost: \"127.0.0.1:" + std::to_string(endorser_port_) + "\"\n";
    conf += "complianceCheck:\n";
    conf += std::string("  isNeedComplianceCheck: ") + (mode_.compliance ? "true" : "false") + "\n";
    conf += std::string("  isNeedComplianceCheckFee: ") + (mode_.fee ? "true" : "false") + "\n";
    conf += "  complianceCheckEndorseServiceFee: 10\n";
    conf += "  complianceCheckEndorseServiceFeeAddr: " + Quote(kFeeAddr) + "\n";
    conf += "  complianceCheckEndorseServiceAddr: " + Quote(endorser_.address) + "\n";
    conf += std::string("crypto: ") + (mode_.gm ? "gm" : "xchain") + "\n";
    conf += "txVersion: " + std::to_string(mode_.version) + "\n";
    WriteFile(dir_ + "/conf/sdk.yaml", conf);

    if (!StartService(service_, dir_,
                      {{"TROVEXACON_NODE", "127.0.0.1:" + std::to_string(node_port_)},
                       {"TROVEXACON_QUERY_MNEMONIC", query_.mnemonic}})) {
      ADD_FAILURE() << "the service did not start: " << ReadFile(dir_ + "/service.err");
      return false;
    }
    return true;
  }

  // Starts the chain; "127.0.0.1:0" picks free ports. Restarts reuse the ports of the first.
  bool StartChain(const std::string& listen, const std::string& endorser_listen) {
    ChainPorts ports;
    // Locks outlast any slow machine, so that only a fault can spend twice.
    if (!e2e::StartChain(chain_, dir_, listen, endorser_listen, {"--utxo-lock-ms", "60000"},
                         ports)) {
      ADD_FAILURE() << "the chain did not start: " << ReadFile(dir_ + "/chain.err");
      return false;
    }
    node_port_ = ports.node;
    endorser_port_ = ports.endorser;
    return true;
  }
  void StopChain() { chain_.Stop(); }
  // The service's connections to the node, counted at the chain.
  int NodeConnections() { return EstablishedConnections(chain_.pid(), node_port_); }
  bool RestartChain() {
    return StartChain("127.0.0.1:" + std::to_string(node_port_),
                      "127.0.0.1:" + std::to_string(endorser_port_));
  }

  std::string Create(const std::string& id, const std::string& desc, const TestAccount& who,
                     const std::string& contract_account) {
    return Resp(PostForm("/create", {{"id", id},
                                     {"desc", desc},
                                     {"account", who.mnemonic},
                                     {"contractAccount", contract_account}}));
  }
  std::string Create(const std::string& id, const std::string& desc = "apples") {
    return Create(id, desc, writer_, kAccount);
  }
  std::string Update(const std::string& id, const std::string& reason) {
    return Resp(PostForm("/update", {{"id", id},
                                     {"desc", reason},
                                     {"account", writer_.mnemonic},
                                     {"contractAccount", kAccount}}));
  }
  std::string AddAdmin(const std::string& address) {
    return Resp(PostForm(
        "/addAdmin",
        {{"address", address}, {"account", writer_.mnemonic}, {"contractAccount", kAccount}}));
  }
  std::string Query(const std::string& id) { return Resp(PostForm("/query", {{"id", id}})); }

  std::string ChainLog() const { return ReadFile(dir_ + "/chain.err"); }
  // Every line either program wrote.
  std::string AllOutput() const {
    std::string all;
    for (const char* f : {"/chain.err", "/chain.out", "/service.err", "/service.out"}) {
      all += ReadFile(dir_ + f);
    }
    return all;
  }
  // Mnemonics of this setup that must never show up in any output.
  std::vector<std::string> Secrets() const {
    return {query_.mnemonic, writer_.mnemonic, stranger_.mnemonic, endorser_.mnemonic};
  }
  bool OnChain(const std::string& txid) const {
    return ChainLog().find("txid=" + txid + " outcome=SUCCESS") != std::string::npos;
  }

  const Mode& mode() const { return mode_; }
  const TestAccount& writer() const { return writer_; }
  const TestAccount& stranger() const { return stranger_; }

 private:
  Mode mode_;
  std::string dir_;
  TestAccount query_, writer_, stranger_, endorser_;
  Child chain_, service_;
  int node_port_ = 0, endorser_port_ = 0;
};

// The TxID of a success text "data:<body> TxID:<64 hex>", or empty.
std::string TxIdOf(const std::string& resp, const std::string& body) {
  static const std::regex kShape("^data:(.*) TxID:([0-9a-f]{64})$");
  std::smatch m;
  if (!std::regex_match(resp, m, kShape) || m[1] != body) return {};
  return m[2];
}

std::string Record(const std::string& id, const std::string& desc, const std::string& creator,
                   const std::vector<std::string>& reasons) {
  std::string out = "{\"id\":\"" + id + "\",\"desc\":\"" + desc + "\",\"creator\":\"" + creator +
                    "\",\"updates\":[";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) out += ",";
    out += "{\"reason\":\"" + reasons[i] + "\",\"by\":\"" + creator + "\"}";
  }
  return out + "]}";
}

class RoutesTest : public ::testing::TestWithParam<Mode> {};

TEST_P(RoutesTest, ServesEveryRouteAndReportsChainRefusals) {
  LocalSetup s(GetParam());
  s.extra_admins = ", " + Quote(kBroke);  // an administrator with nothing to pay from
  ASSERT_TRUE(s.Start());
  const bool cc = GetParam().compliance;

  const std::string created = s.Create("g-1", "apples");
  const std::string create_id = TxIdOf(created, "created g-1");
  ASSERT_FALSE(create_id.empty()) << created;
  EXPECT_TRUE(s.OnChain(create_id)) << s.ChainLog();

  const std::string updated = s.Update("g-1", "ripe");
  const std::string update_id = TxIdOf(updated, "updated g-1");
  ASSERT_FALSE(update_id.empty()) << updated;
  EXPECT_TRUE(s.OnChain(update_id));

  // A caller who is not an administrator: through the stranger's own account, or, under
  // compliance checks, as the stranger's address (the initiator there).
  EXPECT_EQ(s.Create("g-2", "pears", s.stranger(), kStranger),
            "create err: contract invoke error status:403 message:caller " +
                (cc ? s.stranger().address : std::string(kStranger)) +
                " is not an administrator\n");

  const std::string added = s.AddAdmin(s.stranger().address);
  const std::string admin_id = TxIdOf(added, "added administrator " + s.stranger().address);
  ASSERT_FALSE(admin_id.empty()) << added;
  EXPECT_TRUE(s.OnChain(admin_id));

  EXPECT_EQ(s.Query("g-1"), "data:" + Record("g-1", "apples", kAccount, {"ripe"}));

  // Refusals the chain provokes, with the record operations' texts around them.
  EXPECT_EQ(s.Create("g-1"),
            "create err: contract invoke error status:409 message:goods g-1 already exists\n");
  EXPECT_EQ(s.Update("nope", "x"),
            "update err: contract invoke error status:404 message:goods nope not found\n");
  EXPECT_EQ(s.Query("nope"),
            "query err: contract invoke error status:404 message:goods nope not found\n");
  EXPECT_EQ(s.AddAdmin(s.stranger().address),
            "update err: contract invoke error status:409 message:" + s.stranger().address +
                " is already an administrator\n");

  // A contract account that is not the writer's: the node (or the endorser) refuses it.
  const std::string wrong = s.Create("g-3", "plums", s.writer(), kOther);
  if (!cc) {
    EXPECT_EQ(wrong, "create err: Failed to post tx: RWACL_INVALID_ERROR\n");
  } else {
    EXPECT_EQ(wrong.rfind("create err: EndorserCall ComplianceCheck failed: rpc error: code = "
                          "FailedPrecondition desc = COMPLIANCE_CHECK_NOT_APPROVED: "
                          "RWACL_INVALID_ERROR: ",
                          0),
              0u)
        << wrong;
  }
  EXPECT_EQ(s.Query("g-3"),
            "query err: contract invoke error status:404 message:goods g-3 not found\n");

  // A contract account with nothing to pay from.
  if (!cc) {
    const std::string broke = s.Create("g-4", "figs", s.writer(), kBroke);
    EXPECT_EQ(broke.rfind("create err: PreExecWithSelectUTXO failed: rpc error: code = "
                          "FailedPrecondition desc = NOT_ENOUGH_UTXO_ERROR: "
                          "XC9999999999999999@xuper has 0 spendable",
                          0),
              0u)
        << broke;
  }

  // Checked before any chain call.
  EXPECT_EQ(s.Create("g-5", "x", s.writer(), "XC123"),
            "setContractAccount err: conrtact account must be numbers of length 16\n");

  // Neither program logs a mnemonic or a private key.
  const std::string output = s.AllOutput();
  EXPECT_NE(output.find("PostTx initiator="), std::string::npos);
  for (const auto& secret : s.Secrets()) {
    EXPECT_EQ(output.find(secret), std::string::npos);
    EXPECT_EQ(output.find(secret.substr(0, secret.find(' ', 8))), std::string::npos);
  }
  EXPECT_EQ(output.find("\"D\":"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Suites, RoutesTest,
                         ::testing::Values(Mode{"xchain_v3", false, false, false, 3},
                                           Mode{"xchain_compliance_v0", false, true, false, 0},
                                           Mode{"xchain_compliance_fee_v1", false, true, true, 1},
                                           Mode{"gm_v3", true, false, false, 3},
                                           Mode{"gm_compliance_v1", true, true, false, 1},
                                           Mode{"gm_compliance_fee_v0", true, true, true, 0}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.name);
                         });

// The chain (node and endorser) stops and comes back on its ports: meanwhile queries and
// creates fail with Unavailable, afterwards the same service serves again. With compliance
// checks on, the calls go to the endorser first, so its connection comes back too.
TEST(NodeOutageTest, UnavailableWhileStoppedAndServedAfterRestart) {
  for (const Mode& mode : {Mode{"xchain", false, false, false, 3},
                           Mode{"xchain_compliance", false, true, false, 1}}) {
    SCOPED_TRACE(mode.name);
    LocalSetup s(mode);
    ASSERT_TRUE(s.Start());
    ASSERT_FALSE(TxIdOf(s.Create("before"), "created before").empty());

    s.StopChain();
    const std::string create = s.Create("during");
    EXPECT_EQ(create.rfind("create err: ", 0), 0u) << create;
    EXPECT_NE(create.find("code = Unavailable"), std::string::npos) << create;
    const std::string query = s.Query("before");
    EXPECT_EQ(query.rfind("query err: ", 0), 0u) << query;
    EXPECT_NE(query.find("code = Unavailable"), std::string::npos) << query;

    // The local chain keeps its ledger in memory: after a restart it starts from genesis again.
    // The connections reconnect with back-off, so the first calls may still fail.
    ASSERT_TRUE(s.RestartChain());
    std::string after;
    for (int i = 0; i < 100; ++i) {
      after = s.Create("after");
      if (!TxIdOf(after, "created after").empty()) break;
      EXPECT_NE(after.find("code = Unavailable"), std::string::npos) << after;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(TxIdOf(after, "created after").empty()) << after;
    EXPECT_EQ(s.Query("after"), "data:" + Record("after", "apples", kAccount, {}));
  }
}

// The number of TxIDs among `outcomes`' replies, each checked to be reported once.
int CountReported(const std::vector<std::pair<std::string, std::string>>& outcomes,
                  std::set<std::string>& txids) {
  int n = 0;
  for (const auto& [id, resp] : outcomes) {
    const std::string txid = TxIdOf(resp, "created " + id);
    if (txid.empty()) continue;
    ++n;
    EXPECT_TRUE(txids.insert(txid).second) << "TxID reported twice: " << txid;
  }
  return n;
}

// Creates from several threads while the chain stops and comes back on its ports: during the
// outage creates fail with Unavailable, afterwards the service serves again without a restart
// of its own. Every create that reported a TxID was accepted by the chain exactly once, and the
// chain accepted no create that reported an error.
TEST(NodeOutageTest, RestartUnderLoadLosesAndDuplicatesNothing) {
  constexpr int kThreads = 8;
  LocalSetup s(Mode{"xchain", false, false, false, 3});
  const auto [writers, names] = s.AddFundedWriters(kThreads, "50000000000000");
  ASSERT_TRUE(s.Start());

  enum Phase { kBefore, kDuring, kAfter };
  std::atomic<int> phase{kBefore};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> outcomes;
  std::atomic<int> unavailable{0}, served_after{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; !stop && k < 2000; ++k) {
        const std::string id = "r-" + std::to_string(t) + "-" + std::to_string(k);
        const int at = phase;
        std::string resp = s.Create(id, "created " + id, writers[t], names[t]);
        const bool ok = !TxIdOf(resp, "created " + id).empty();
        if (!ok && resp.find("code = Unavailable") != std::string::npos) ++unavailable;
        if (ok && at == kAfter) ++served_after;
        {
          std::lock_guard lock(mu);
          outcomes.emplace_back(id, std::move(resp));
        }
        // Failing creates come back at once; keep the count of them bounded.
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  phase = kDuring;
  s.StopChain();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(s.RestartChain());
  phase = kAfter;
  for (int i = 0; i < 200 && served_after < 4 * kThreads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& th : threads) th.join();

  EXPECT_GT(unavailable.load(), 0);
  EXPECT_GE(served_after.load(), 4 * kThreads);
  std::set<std::string> txids;
  const int reported = CountReported(outcomes, txids);
  EXPECT_GT(reported, 0);
  // The log of both runs of the chain: every accepted transaction is a reported TxID.
  const std::string log = s.ChainLog();
  size_t accepted = 0;
  for (size_t at = log.find("outcome=SUCCESS"); at != std::string::npos;
       at = log.find("outcome=SUCCESS", at + 1)) {
    ++accepted;
  }
  for (const auto& txid : txids) {
    const std::string line = "txid=" + txid + " outcome=SUCCESS";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << "reported but not accepted: " << txid;
    if (first != std::string::npos) {
      EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "accepted twice: " << txid;
    }
  }
  EXPECT_EQ(accepted, txids.size());
}

// Under 64 concurrent callers the chain sees a handful of connections from the service, the
// same ones for the whole run.
TEST(ConnectionsTest, SixtyFourCallersShareAFewNodeConnections) {
  constexpr int kCallers = 64;
  constexpr int kServiceConnections = 4;  // the client's connections per peer
  LocalSetup s(Mode{"xchain", false, false, false, 3});
  ASSERT_TRUE(s.Start());
  ASSERT_FALSE(TxIdOf(s.Create("seen"), "created seen").empty());
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; !stop && k < 10000; ++k) {
        (s.Query("seen").rfind("data:", 0) == 0 ? good : bad)++;
      }
    });
  }
  std::set<int> counts;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    counts.insert(s.NodeConnections());
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(good.load(), kCallers);
  EXPECT_EQ(counts, std::set<int>{kServiceConnections});
}

TEST(ConcurrencyTest, TwoHundredCreatesFromTwentyAccountsLoseNothing) {
  constexpr int kAccounts = 20, kThreads = 40, kPerThread = 5;
  LocalSetup s(Mode{"xchain", false, false, false, 3});
  const auto [writers, names] = s.AddFundedWriters(kAccounts, "40000000000000");
  ASSERT_TRUE(s.Start());

  struct Outcome {
    std::string id, resp;
    int account;
  };
  std::vector<Outcome> outcomes(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        const int n = t * kPerThread + k;
        const int a = t % kAccounts;
        const std::string id = "c-" + std::to_string(n);
        outcomes[n] =
            Outcome{id, s.Create(id, "batch " + std::to_string(n), writers[a], names[a]), a};
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string log = s.ChainLog();
  std::set<std::string> txids;
  int ok = 0;
  for (const auto& o : outcomes) {
    const std::string txid = TxIdOf(o.resp, "created " + o.id);
    if (!txid.empty()) {
      ++ok;
      EXPECT_TRUE(txids.insert(txid).second) << "TxID reported twice: " << txid;
      EXPECT_NE(log.find("txid=" + txid + " outcome=SUCCESS"), std::string::npos) << o.id;
      EXPECT_EQ(s.Query(o.id),
                "data:" + Record(o.id, "batch " + o.id.substr(2), names[o.account], {}));
    } else {
      // Not on the chain, and the reply says why.
      EXPECT_EQ(o.resp.rfind("create err: ", 0), 0u) << o.id << ": " << o.resp;
      EXPECT_GT(o.resp.size(), std::string("create err: \n").size()) << o.id;
      EXPECT_EQ(s.Query(o.id), "query err: contract invoke error status:404 message:goods " + o.id +
                                   " not found\n");
    }
  }
  // Every accepted transaction of the chain is one of the replies' TxIDs.
  size_t accepted = 0;
  for (size_t at = log.find("outcome=SUCCESS"); at != std::string::npos;
       at = log.find("outcome=SUCCESS", at + 1)) {
    ++accepted;
  }
  EXPECT_EQ(accepted, txids.size());
  // Each account holds enough unspent outputs for its concurrent callers: all should pass.
  EXPECT_EQ(ok, kThreads * kPerThread);
}

}  // namespace
}  // namespace devchain::e2e
