// The trovexacon program as a subprocess: start-up rules (missing query mnemonic,
// broken TLS or admin settings, taken ports), quiet start, the access log's colour decision,
// and the graceful stop. Binds port 8000, so ctest runs it under the "port8000" lock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/test_pki.h"
#include "crypto/crypto_client.h"
#include "service/test_http.h"
#include "service/testing_program.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using Env = std::map<std::string, std::string>;

using service::testing::Program;

// Tests start the program with this text and make no record query, so it need not be a mnemonic an
// account can be derived from. The quiet-start test also searches the output for it, so it has to
// stay text that no log line would contain by chance.
const char kMnemonic[] = "unused words for the query account";

// Holds [::]:8000 (dual-stack) so that a started program cannot have it.
class PortHolder {
 public:
  // Nothing is thrown on failure: when the socket cannot be made, or bind or listen fails, held_
  // stays false and the caller decides what that means. Turning IPV6_V6ONLY off makes the one
  // socket cover IPv4 as well. SO_REUSEADDR keeps connections left in TIME_WAIT by an earlier test
  // from failing the bind, while a live listener still does.
  PortHolder() {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8000);
    a.sin6_addr = in6addr_any;
    held_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// True when nothing else holds port 8000 (an end-to-end run, a developer's server).
bool Port8000Free() {
  // The probe is closed on return, so the port is free again for the program. Another process can
  // take it in between, which is why the tests check once more after starting theirs.
  PortHolder probe;
  return probe.held();
}

// Tries up to 300 times with a pause of 10 ms, so about 3 seconds of waiting. True means that
// something accepts connections on the port, not that it is the program just started.
bool WaitForPort8000() {
  for (int i = 0; i < 300; ++i) {
    try {
      service::testing::HttpConnection probe(8000);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

TEST(Program, RefusesToStartWithoutQueryMnemonic) {
  // An unset mnemonic and an empty one have to be refused alike.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"TROVEXACON_QUERY_MNEMONIC", ""}, {"TROVEXACON_NODE", "10.0.0.1:1"}}}) {
    Program p(env);
    EXPECT_EQ(p.Wait(), 2);
    // MatchesRegex must match the whole text, and the pattern allows one newline at the very end,
    // so this also checks that exactly one line was logged.
    EXPECT_THAT(p.err(), MatchesRegex("[0-9/]+ [0-9:]+ [^\n]*TROVEXACON_QUERY_MNEMONIC[^\n]*\n"));
    EXPECT_EQ(p.out(), "");
  }
}

TEST(Program, TakenPortEndsWithStatusOneAndTheReason) {
  PortHolder holder;  // if another program holds the port, the outcome is the same
  Program p(Env{{"TROVEXACON_QUERY_MNEMONIC", kMnemonic}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.err(),
              MatchesRegex("[0-9/]+ [0-9:]+ listen tcp :8000: bind: address already in use\n"));
  EXPECT_EQ(p.out(), "");
}

TEST(Program, StartsQuietlyAndLogsWithoutColoursToAPipe) {
  if (!Port8000Free()) GTEST_SKIP() << "port 8000 is held by another program";
  Program p(Env{{"TROVEXACON_QUERY_MNEMONIC", kMnemonic}, {"TERM", "xterm"}});
  // Wait with a zero timeout only polls. A status here means our program has already ended, so
  // whoever answered on the port is another process and the test says nothing about ours.
  if (!WaitForPort8000() || p.Wait(std::chrono::milliseconds(0))) {
    GTEST_SKIP() << "port 8000 is not ours here: " << p.err();
  }
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.out(), "");
  service::testing::HttpConnection conn(8000);
  auto r = conn.RoundTrip(
      service::testing::Request("OPTIONS", "/query", "", "", "Origin: http://front.example\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->get("access-control-allow-origin"), "*");
  // The log line may reach the pipe after the client has its response, so the output is polled for
  // up to about 2 seconds.
  for (int i = 0; i < 200 && p.out().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both wildcards exclude the escape character and the match covers the whole output, so a single
  // colour code anywhere fails it.
  EXPECT_THAT(p.out(),
              MatchesRegex("\\[TROVEXACON\\] [^\x1b]* \\| 204 \\| [^\x1b]*OPTIONS \"/query\"\n"));
  // Nothing about the deployment settings ever shows.
  EXPECT_THAT(p.out() + p.err(), ::testing::Not(HasSubstr(kMnemonic)));
}

TEST(Program, ColoursOnlyOnATerminalThatIsNotDumb) {
  for (const std::string term : {"xterm", "dumb"}) {
    if (!Port8000Free()) GTEST_SKIP() << "port 8000 is held by another program";
    Program p(Env{{"TROVEXACON_QUERY_MNEMONIC", kMnemonic}, {"TERM", term}}, {.dir = {}, .tty = true});
    if (!WaitForPort8000() || p.Wait(std::chrono::milliseconds(0))) {
      GTEST_SKIP() << "port 8000 is not ours here: " << p.err();
    }
    service::testing::HttpConnection conn(8000);
    auto r = conn.RoundTrip(service::testing::Request("GET", "/query"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // Waits for the newline rather than for any output, since the checks below need the complete
    // line.
    for (int i = 0; i < 200 && p.out().find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (term == "xterm") {
      EXPECT_THAT(p.out(), HasSubstr("|\x1b[90;43m 404 \x1b[0m|"));
      // GET is padded to seven characters, the length of OPTIONS, before the colour is reset.
      EXPECT_THAT(p.out(), HasSubstr("|\x1b[97;44m GET    \x1b[0m \"/query\""));
    } else {
      EXPECT_THAT(p.out(), HasSubstr("| 404 |"));
      EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("\x1b")));
    }
  }
}

}  // namespace

// Settings that cannot work stop the start with status 2 and one line that names the
// setting; key material never shows.
TEST(Program, RefusesBrokenTlsOrAdminSettings) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/trovexacon-program-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto pki = chainclient::fake::MakeTestPki("node.test");
  // A second set for the same host name gives a well-formed key that belongs to a different
  // certificate, so that case reaches the mismatch check instead of failing as unreadable PEM.
  const auto other = chainclient::fake::MakeTestPki("node.test");
  ASSERT_FALSE(pki.ca_cert_pem.empty());
  const std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key",
                    other_key = dir + "/other.key", junk = dir + "/junk.pem";
  ASSERT_TRUE(chainclient::fake::WriteTextFile(ca, pki.ca_cert_pem));
  ASSERT_TRUE(chainclient::fake::WriteTextFile(cert, pki.client_cert_pem));
  ASSERT_TRUE(chainclient::fake::WriteTextFile(key, pki.client_key_pem));
  ASSERT_TRUE(chainclient::fake::WriteTextFile(other_key, other.client_key_pem));
  ASSERT_TRUE(chainclient::fake::WriteTextFile(junk, "not a certificate\n"));
  // Builds a complete set of TLS settings, so each case below can spoil one file and leave the
  // others valid.
  auto tls = [&](std::string ca_file, std::string cert_file, std::string key_file) {
    return Env{{"TROVEXACON_QUERY_MNEMONIC", kMnemonic},
               {"TROVEXACON_NODE_TLS_SERVER_NAME", "node.test"},
               {"TROVEXACON_NODE_TLS_CA_FILE", ca_file},
               {"TROVEXACON_NODE_TLS_CERT_FILE", cert_file},
               {"TROVEXACON_NODE_TLS_KEY_FILE", key_file}};
  };
  Env partial = tls(ca, cert, key);
  partial.erase("TROVEXACON_NODE_TLS_KEY_FILE");
  struct Case {
    const char* name;
    Env env;
    std::string line;
  } cases[] = {
      {"partial", partial, "TROVEXACON_NODE_TLS_KEY_FILE is not set: TLS to the node needs "},
      {"missing_ca", tls(dir + "/none.pem", cert, key),
       "TROVEXACON_NODE_TLS_CA_FILE: open " + dir + "/none.pem: no such file or directory"},
      {"key_is_a_directory", tls(ca, cert, dir), "TROVEXACON_NODE_TLS_KEY_FILE: read " + dir},
      {"ca_without_certificates", tls(junk, cert, key),
       "TROVEXACON_NODE_TLS_CA_FILE: certPool add ca cert failed"},
      {"cert_not_pem", tls(ca, junk, key),
       "TROVEXACON_NODE_TLS_CERT_FILE: tls: failed to find any PEM data in certificate input"},
      {"key_of_another_certificate", tls(ca, cert, other_key),
       "TROVEXACON_NODE_TLS_KEY_FILE: tls: private key does not match public key"},
      {"admin_not_loopback",
       Env{{"TROVEXACON_QUERY_MNEMONIC", kMnemonic}, {"TROVEXACON_ADMIN_ADDR", "0.0.0.0:9464"}},
       "TROVEXACON_ADMIN_ADDR=0.0.0.0:9464: not a loopback address; set "
       "TROVEXACON_ADMIN_ALLOW_NONLOOPBACK=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 8000 is not probed first: these settings must be refused with status 2, whereas a taken
    // port ends with status 1.
    Program p(c.env);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_THAT(p.err(), MatchesRegex("[0-9/]+ [0-9:]+ [^\n]+\n"));
    EXPECT_THAT(p.err(), HasSubstr(c.line));
    // PEM key files carry these words in their header, so a key file echoed into the message would
    // be caught.
    EXPECT_THAT(p.err(), ::testing::Not(HasSubstr("PRIVATE KEY")));
    EXPECT_EQ(p.out(), "");
  }
  std::filesystem::remove_all(dir);
}

TEST(Program, TakenAdminPortEndsWithStatusOneAndTheReason) {
  if (!Port8000Free()) GTEST_SKIP() << "port 8000 is held by another program";
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the buffer size before writing the real length. The port in the
  // address is left at 0, so bind picks a free one, and getsockname then reports it for the
  // setting.
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Program p(Env{{"TROVEXACON_QUERY_MNEMONIC", kMnemonic}, {"TROVEXACON_ADMIN_ADDR", addr}});
  auto status = p.Wait();
  // Closed only after the program has ended, so the admin port stays taken for the whole start.
  close(fd);
  // The program needs both ports. If the message names 8000, another process took that one after
  // the probe, and the admin port was not what stopped the start.
  if (p.err().find(":8000") != std::string::npos) GTEST_SKIP() << "port 8000 was taken meanwhile";
  EXPECT_EQ(status, 1);
  EXPECT_THAT(p.err(), MatchesRegex("[0-9/]+ [0-9:]+ listen tcp " + addr +
                                    ": bind: address already in use\n"));
}

namespace {

// Percent-encodes each byte that is not a letter or digit: a space becomes %20, and the three
// UTF-8 bytes of a Chinese character become three escapes. The unsigned char keeps isalnum defined
// for bytes above 127 and the escape at two digits, which with the percent sign and the terminator
// fill esc exactly.
std::string FormEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  return out;
}

// Order matters here: the write must be inside the node before SIGTERM is sent, the stop must be
// seen before the write is released, and only then is the reply read. The two flags, guarded by
// mu, pass these steps between the fake node's handler and the test.
TEST(Program, StopLetsAWriteInFlightReachItsPost) {
  if (!Port8000Free()) GTEST_SKIP() << "port 8000 is held by another program";
  using chainclient::fake::FakeNode;
  auto node = FakeNode::Start();
  std::mutex mu;
  std::condition_variable cv;
  bool pre_executing = false, release = false;
  // The write is held inside its pre-execution until the stop has begun.
  node->OnPreExecWithSelectUTXO([&](const pb::PreExecWithSelectUTXORequest& req,
                                    pb::PreExecWithSelectUTXOResponse* resp) {
    std::unique_lock lock(mu);
    pre_executing = true;
    cv.notify_all();
    // Waiting gives up mu, so the test can read pre_executing and set release. After 20 seconds
    // the handler answers anyway, so a test that failed early does not hold it forever.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    *resp = FakeNode::DefaultPreExecReply(req);
    return grpc::Status::OK;
  });
  // Unlike the query mnemonic, this one must be valid: the write derives its account from it
  // before calling the node.
  auto writer = crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageSimplifiedChinese);
  ASSERT_TRUE(writer);
  Program p(Env{{"TROVEXACON_QUERY_MNEMONIC", kMnemonic}, {"TROVEXACON_NODE", node->address()}});
  if (!WaitForPort8000() || p.Wait(std::chrono::milliseconds(0))) {
    GTEST_SKIP() << "port 8000 is not ours here: " << p.err();
  }
  service::testing::HttpConnection conn(8000);
  // Only sent, not read, because the reply cannot come before the release below.
  conn.Send(service::testing::Form(
      "/create", "id=g1&desc=d&account=" + FormEscape(*writer) +
                     "&contractAccount=XC1234567890123456%40xuper"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return pre_executing; }));
  }
  p.Signal(SIGTERM);
  // Stopping: no new connections, but the process waits for the write.
  bool refused = false;
  // A late connection counts as refused if connecting throws or if the server closes it. Otherwise
  // it is tried again, since the signal takes a moment to act.
  for (int i = 0; i < 500 && !refused; ++i) {
    try {
      service::testing::HttpConnection late(8000);
      refused = late.ServerClosed();
    } catch (const std::exception&) {
      refused = true;
    }
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  // No status after 100 ms means the process is still alive, held by the unfinished write.
  EXPECT_FALSE(p.Wait(std::chrono::milliseconds(100)));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, ::testing::StartsWith("{\"resp\":\"data:ok TxID:"));
  EXPECT_EQ(r->get("connection"), "close");
  // The post comes after pre-execution, so it was made after the stop had begun.
  EXPECT_THAT(node->Methods(), ::testing::Contains("/pb.Xchain/PostTx"));
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
