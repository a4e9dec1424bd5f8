// End-to-end for operators: the admin listener's readiness following the local chain, its
// metrics counting a scripted run against it, and the whole path over TLS to the node with
// a client certificate (and the calls that fail when the name or the CA is wrong).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "chainclient/testing/test_pki.h"
#include "devchain/e2e/harness.h"
#include "service/operator/testing_metric_samples.h"

namespace devchain::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The part after the @ is the chain name that the OpsSetup constructor puts in the genesis.
constexpr char kAccount[] = "XC5555555555555555@xuper";

// Makes a double-quoted YAML text without escaping, so the argument must not contain a quote or a
// backslash.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// A local chain with one funded writer and the service against it, in a scratch directory.
class OpsSetup {
 public:
  // Only prepares files and accounts. Tests must call StartChain before StartService, because the
  // service is given the node port that StartChain stores in ports_.
  OpsSetup()
      : dir_(MakeScratchDir()), query_(NewTestAccount(false)), writer_(NewTestAccount(false)) {
    // The endorser test puts its sdk.yaml here, so the directory must exist first.
    std::filesystem::create_directories(dir_ + "/conf");
    std::string g = "chain: xuper\naccounts:\n";
    g += "  - {name: " + Quote(kAccount) + ", signers: [" + Quote(writer_.address) + "]}\n";
    g += "funds:\n";
    g += "  - {to: " + Quote(kAccount) + ", amount: 100000000, utxos: 8}\n";
    g += "  - {to: " + Quote(writer_.address) + ", amount: 100000000, utxos: 8}\n";
    g += "  - {to: " + Quote(query_.address) + ", amount: 1000, utxos: 2}\n";
    g += "admins: [" + Quote(kAccount) + "]\n";
    WriteFile(dir_ + "/genesis.yaml", g);
  }
  // Both children write their output into dir_, so they are stopped here, before the directory
  // goes; their own destructors would run only after this body. After a failure the directory
  // stays, with the logs in it.
  ~OpsSetup() {
    service_.Stop();
    chain_.Stop();
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
  }

  // The first call asks for port 0 and keeps the ports that were picked. A later call asks for
  // those same ports, so a service that is still running finds the node again at the address it
  // was started with.
  bool StartChain(const std::vector<std::string>& flags = {}) {
    const std::string at = ports_.node ? "127.0.0.1:" + std::to_string(ports_.node) : "127.0.0.1:0";
    const std::string eat =
        ports_.endorser ? "127.0.0.1:" + std::to_string(ports_.endorser) : "127.0.0.1:0";
    // The e2e:: is needed because this method's own name hides the harness function.
    if (!e2e::StartChain(chain_, dir_, at, eat, flags, ports_)) {
      // Records the chain's error output here and returns false, so that the caller's ASSERT_TRUE
      // ends the test itself and not just this helper.
      ADD_FAILURE() << "the chain did not start: " << ReadFile(dir_ + "/chain.err");
      return false;
    }
    return true;
  }
  void StopChain() { chain_.Stop(); }

  // The service with the admin listener on a free loopback port, plus `env`.
  bool StartService(std::map<std::string, std::string> env = {}) {
    // Port 8000 is fixed, so a service from an earlier round of a test loop has to give it up
    // before the next one can start.
    service_.Stop();
    admin_port_ = FreePort();
    // emplace leaves an existing key alone, so a value passed by the test wins over these
    // defaults.
    env.emplace("TROVEXACON_NODE", "127.0.0.1:" + std::to_string(ports_.node));
    env.emplace("TROVEXACON_QUERY_MNEMONIC", query_.mnemonic);
    env.emplace("TROVEXACON_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin_port_));
    // The harness function waits for port 8000 only; the admin listener is a second port and gets
    // its own wait of up to 10 seconds.
    if (!e2e::StartService(service_, dir_, env) || !WaitForPort(admin_port_, 10)) {
      ADD_FAILURE() << "the service did not start: " << ReadFile(dir_ + "/service.err");
      return false;
    }
    return true;
  }

  // Returns only the reply's text. Refusals also arrive as text with HTTP status 200, which is why
  // the tests compare prefixes such as "create err: " and the scripted run counts all four creates
  // under status 200.
  std::string Create(const std::string& id, const std::string& mnemonic) {
    return Resp(PostForm(
        "/create",
        {{"id", id}, {"desc", "apples"}, {"account", mnemonic}, {"contractAccount", kAccount}}));
  }
  std::string Create(const std::string& id) { return Create(id, writer_.mnemonic); }
  std::string Query(const std::string& id) { return Resp(PostForm("/query", {{"id", id}})); }
  HttpReply Admin(const std::string& path) { return Fetch(admin_port_, "GET", path); }
  // Scrapes anew on each call. A key is the sample's name with its labels, written as in the
  // expectations below.
  std::map<std::string, double> Metrics() {
    return service::testing::MetricSamples(Admin("/metrics").body);
  }
  // Polls /readyz until it answers `status` or `seconds` pass; the last reply.
  HttpReply WaitForReadiness(int status, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    HttpReply r = Admin("/readyz");
    // Asks at least once, even with zero seconds. A refused connection gives status 0 and is
    // simply retried. On a timeout the caller gets the last reply, so its own EXPECT shows the
    // status and body that were seen.
    while (r.status != status && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = Admin("/readyz");
    }
    return r;
  }

  const std::string& dir() const { return dir_; }
  const ChainPorts& ports() const { return ports_; }
  const TestAccount& writer() const { return writer_; }
  // What both children have written so far; they may still be running and write more later.
  std::string AllOutput() const {
    std::string all;
    for (const char* f : {"/chain.err", "/chain.out", "/service.err", "/service.out"}) {
      all += ReadFile(dir_ + f);
    }
    return all;
  }

 private:
  std::string dir_;
  TestAccount query_, writer_;
  Child chain_, service_;
  // Zeros until the first StartChain, which is how that method tells a first start from a restart.
  ChainPorts ports_;
  int admin_port_ = 0;
};

TEST(AdminListenerTest, ReadinessFollowsTheNode) {
  OpsSetup s;
  ASSERT_TRUE(s.StartChain());
  ASSERT_TRUE(s.StartService());
  EXPECT_EQ(s.Admin("/healthz").status, 200);
  HttpReply ready = s.WaitForReadiness(200, 10);
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");

  s.StopChain();
  // The service is not restarted in this test, so it has to notice by itself that the node went
  // away and, further down, that it came back.
  HttpReply stopped = s.WaitForReadiness(503, 15);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, "not ready: node unreachable\n");
  EXPECT_EQ(s.Admin("/healthz").status, 200);  // the process itself is still up
  // The failed call shows under its gRPC code.
  EXPECT_THAT(s.Query("x"), HasSubstr("code = Unavailable"));
  // Exactly 1, for the one query above: the readiness checks that failed meanwhile must not count
  // under this method. A missing series would read as 0 and fail the comparison.
  EXPECT_EQ(
      s.Metrics()
          [R"(trovexacon_chain_calls_total{code="Unavailable",method="PreExecWithSelectUTXO"})"],
      1);

  ASSERT_TRUE(s.StartChain());  // on the same ports
  EXPECT_EQ(s.WaitForReadiness(200, 15).status, 200);
}

// Under compliance checks the endorser must take connections too.
TEST(AdminListenerTest, ReadinessNeedsTheEndorserUnderComplianceChecks) {
  OpsSetup s;
  ASSERT_TRUE(s.StartChain());
  // Built after StartChain, since the endorser port is 0 until then. The node stays up in both
  // cases, so only the endorser can turn the answer to 503; in the second case the configured port
  // is one that was just found free.
  struct Case {
    const char* name;
    int endorser_port;
    int status;
    const char* body;
  } cases[] = {
      {"endorser_up", s.ports().endorser, 200, "ready\n"},
      {"endorser_down", FreePort(), 503, "not ready: endorser unreachable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before each StartService, so that the freshly started service finds this case's
    // endorser address.
    WriteFile(s.dir() + "/conf/sdk.yaml",
              "endorseServiceHost: \"127.0.0.1:" + std::to_string(c.endorser_port) +
                  "\"\ncomplianceCheck:\n  isNeedComplianceCheck: true\n");
    ASSERT_TRUE(s.StartService());
    HttpReply r = s.WaitForReadiness(c.status, 10);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(AdminListenerTest, MetricsCountAScriptedRun) {
  OpsSetup s;
  ASSERT_TRUE(s.StartChain());
  ASSERT_TRUE(s.StartService({{"TROVEXACON_MAX_BODY", "4096"}}));
  // All counts below are differences from this snapshot, so whatever start-up itself added does
  // not matter.
  const auto before = s.Metrics();
  ASSERT_FALSE(before.empty());

  ASSERT_THAT(s.Create("m-1"), StartsWith("data:created m-1 TxID:"));
  ASSERT_THAT(s.Create("m-2"), StartsWith("data:created m-2 TxID:"));
  // Refused while deriving the account, so this create never reaches the node.
  ASSERT_THAT(s.Create("m-3", "not a mnemonic"), StartsWith("retrieveAccount err: "));
  ASSERT_THAT(s.Create("m-1"), StartsWith("create err: contract invoke error status:409"));
  const auto writes = s.Metrics();
  // A series missing from a snapshot counts as 0, as a labelled counter may first appear when it
  // is first raised: absent before and 3 now gives 3.
  auto delta = [&](const std::map<std::string, double>& now, const std::string& name) {
    auto b = before.find(name);
    auto n = now.find(name);
    return (n == now.end() ? 0 : n->second) - (b == before.end() ? 0 : b->second);
  };
  // Derivations before the queries: the query account may be derived once and kept.
  EXPECT_EQ(delta(writes, R"(trovexacon_account_derivations_total{result="ok"})"), 3);
  // The refused one is m-3. The three good ones are m-1, m-2 and the repeated m-1, whose account
  // is derived before the contract answers 409.
  EXPECT_EQ(delta(writes, R"(trovexacon_account_derivations_total{result="refused"})"), 1);

  ASSERT_THAT(s.Query("m-1"), StartsWith("data:{"));
  // A known path with the wrong method is still counted under its own route, with status 404.
  ASSERT_EQ(Fetch(8000, "GET", "/query").status, 404);
  // This path holds an id and an address. It must be counted as route "other", or both would end
  // up in a label and fail the leak check at the end.
  ASSERT_EQ(PostForm("/m-2/" + s.writer().address, {{"id", "m-2"}}).status, 404);
  const auto after = s.Metrics();
  // The 4 pre-executions are the creates of m-1, m-2 and the repeated m-1, plus the query. Only
  // the first two creates go on to PostTx, as the 409 ends the third.
  const std::map<std::string, double> want = {
      {R"(trovexacon_http_requests_total{route="/create",status="200"})", 4},
      {R"(trovexacon_http_requests_total{route="/query",status="200"})", 1},
      {R"(trovexacon_http_requests_total{route="/query",status="404"})", 1},
      {R"(trovexacon_http_requests_total{route="other",status="404"})", 1},
      {R"(trovexacon_http_request_duration_seconds_count{route="/create"})", 4},
      // Three pre-executions that reached the contract (the 409 among them), two posts.
      {R"(trovexacon_chain_calls_total{code="OK",method="PreExecWithSelectUTXO"})", 4},
      {R"(trovexacon_chain_calls_total{code="OK",method="PostTx"})", 2},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(delta(after, name), value) << name;
  // The scrape that reads this gauge is itself a request, but to the admin listener, and must not
  // show up here. If the gauge is missing, at() throws and the test fails.
  EXPECT_EQ(after.at("trovexacon_http_requests_in_flight"), 0);

  // A body over the limit is refused by the front end's bound, and counted under its name.
  const HttpReply big = PostForm("/create", {{"desc", std::string(8192, 'x')}});
  // The 8192 letters alone exceed the limit of 4096 set at the start. The exact status is left
  // open.
  EXPECT_NE(big.status, 200) << big.body;
  EXPECT_EQ(delta(s.Metrics(), R"(trovexacon_bound_refusals_total{bound="max_body"})"), 1);

  const std::string text = s.Admin("/metrics").body;
  // Looked for after all the traffic, the refused requests included, so a value copied into any
  // label would be found.
  for (const std::string& leak : {s.writer().mnemonic, s.writer().address, std::string("m-1"),
                                  std::string("m-2"), std::string(kAccount)}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(leak)));
  }
}

// Throwaway certificates in the scratch directory: the node's (for node.test) and the
// service's client certificate, both issued by one CA, and a CA that issued neither.
struct TlsFiles {
  // The directory must already exist, so tests construct OpsSetup first. Both sets are made for
  // the same name, so the second CA differs in its key and not in the server name.
  explicit TlsFiles(const std::string& dir) {
    const auto pki = chainclient::fake::MakeTestPki("node.test");
    const auto stranger = chainclient::fake::MakeTestPki("node.test");
    ca = dir + "/ca.pem", server_cert = dir + "/node.pem", server_key = dir + "/node.key";
    client_cert = dir + "/client.pem", client_key = dir + "/client.key";
    other_ca = dir + "/other-ca.pem";
    // False when a write fails or no CA certificate was made; tests assert it before using the
    // paths.
    ok = chainclient::fake::WriteTextFile(ca, pki.ca_cert_pem) &&
         chainclient::fake::WriteTextFile(server_cert, pki.server_cert_pem) &&
         chainclient::fake::WriteTextFile(server_key, pki.server_key_pem) &&
         chainclient::fake::WriteTextFile(client_cert, pki.client_cert_pem) &&
         chainclient::fake::WriteTextFile(client_key, pki.client_key_pem) &&
         chainclient::fake::WriteTextFile(other_ca, stranger.ca_cert_pem) &&
         !pki.ca_cert_pem.empty();
  }
  // The CA that issued the node's certificate also serves to check the service's client
  // certificate.
  std::vector<std::string> ChainFlags() const {
    return {"--tls-cert", server_cert, "--tls-key", server_key, "--tls-client-ca", ca};
  }
  // Only the expected server name and the CA file vary; the client certificate is the matching one
  // in every case, so it is not what makes a handshake fail.
  std::map<std::string, std::string> Env(const std::string& name,
                                         const std::string& ca_file) const {
    return {{"TROVEXACON_NODE_TLS_SERVER_NAME", name},
            {"TROVEXACON_NODE_TLS_CA_FILE", ca_file},
            {"TROVEXACON_NODE_TLS_CERT_FILE", client_cert},
            {"TROVEXACON_NODE_TLS_KEY_FILE", client_key}};
  }
  bool ok;
  std::string ca, server_cert, server_key, client_cert, client_key, other_ca;
};

TEST(NodeTlsTest, ServesOverTlsWithAClientCertificate) {
  OpsSetup s;
  TlsFiles tls(s.dir());
  ASSERT_TRUE(tls.ok);
  ASSERT_TRUE(s.StartChain(tls.ChainFlags()));
  // Shows that the chain really runs with TLS, so the successful calls below cannot have gone over
  // a plain connection.
  EXPECT_THAT(ReadFile(s.dir() + "/chain.err"), HasSubstr("(TLS, client certificate required)"));
  ASSERT_TRUE(s.StartService(tls.Env("node.test", tls.ca)));
  EXPECT_THAT(s.Create("t-1"), StartsWith("data:created t-1 TxID:"));
  EXPECT_THAT(s.Query("t-1"), StartsWith("data:{\"id\":\"t-1\""));
  EXPECT_EQ(s.WaitForReadiness(200, 10).status, 200);
  EXPECT_THAT(s.AllOutput(), ::testing::Not(HasSubstr("PRIVATE KEY")));
}

TEST(NodeTlsTest, WrongServerNameOrUntrustedCaFailsTheCall) {
  OpsSetup s;
  TlsFiles tls(s.dir());
  ASSERT_TRUE(tls.ok);
  ASSERT_TRUE(s.StartChain(tls.ChainFlags()));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* tls_error;  // gRPC's text of the failed handshake
  } cases[] = {
      {"wrong_server_name", tls.Env("other.test", tls.ca),
       "Peer name other.test is not in peer certificate"},
      // The other CA has the same subject, so the check fails on the issuer's signature.
      {"untrusted_ca", tls.Env("node.test", tls.other_ca), "Ssl handshake failed: SSL_ERROR_SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service must start even with unusable TLS settings; the error shows only once a call is
    // made.
    ASSERT_TRUE(s.StartService(c.env));
    // No record t-1 is created in this test, and none is needed, since the call fails in the
    // handshake before any lookup.
    const std::string resp = s.Query("t-1");
    EXPECT_THAT(resp, StartsWith("query err: PreExecWithSelectUTXO failed: rpc error: code = "
                                 "Unavailable desc = "));
    EXPECT_THAT(resp, HasSubstr(c.tls_error));
    EXPECT_EQ(s.WaitForReadiness(503, 10).status, 503);
  }
}

}  // namespace
}  // namespace devchain::e2e
