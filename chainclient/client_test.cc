// XClient creation and its connections: options, configuration file, the
// endorser connection, gzip and TLS, against the in-process fake node.
#include "chainclient/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/loopback_listener.h"
#include "chainclient/testing/test_pki.h"

namespace chainclient {
namespace {

using fake::FakeNode;

// Gives each test a clean process-wide configuration, a scratch directory and an account to query
// with. The shared configuration record is global state, so it is set before a test and cleared
// after it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Publishing a record up front keeps GetInstance from going to the configuration file on disk,
    // so the tests do not depend on the directory they run in.
    ResetInstanceForTesting(CommConfig{});
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("chainclient_client_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    account_.Address = "addrA";
  }
  void TearDown() override {
    // With no record given, the current one is dropped, so a configuration published by this test
    // cannot reach the next.
    ResetInstanceForTesting(std::nullopt);
    std::filesystem::remove_all(dir_);
  }
  std::string File(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(fake::WriteTextFile(path, text));
    return path;
  }
  // The one call the tests use to exercise a connection. It returns the error instead of
  // asserting, since many tests expect the call to fail.
  common::Result<Transaction> Query(XClient& c) {
    return c.QueryWasmContract(account_, "trovexacon", "queryRecords", {{"id", "1"}});
  }

  std::filesystem::path dir_;
  Account account_;
};

// Options run in the order given, so the valid gzip option is applied before the second one fails.
// New then stops with the option's own text behind its prefix, before a client object exists.
TEST_F(ClientTest, OptionFailureStopsNew) {
  ClientOption bad = [](clientOptions&) -> common::Status { return common::Fail("broken"); };
  auto c = XClient::New("127.0.0.1:1", {WithGrpcGZIP(), bad});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "option failed: broken");
}

TEST_F(ClientTest, OptionsAreRecorded) {
  // Nothing has to listen on this address: New does not wait for its connections, and the test
  // makes no call.
  auto c = XClient::New("127.0.0.1:1", {WithGrpcGZIP(), WithGrpcTLS("", "a", "b", "c")});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->node(), "127.0.0.1:1");
  EXPECT_TRUE((*c)->opt().useGrpcGZIP);
  ASSERT_TRUE((*c)->opt().grpcTLS);
  EXPECT_EQ((*c)->opt().grpcTLS->cacertFile, "a");
  EXPECT_EQ((*c)->opt().configFile, "");
}

TEST_F(ClientTest, ConfigFileOption) {
  // The path is inside the fresh scratch directory, so the file cannot exist. The reader's error
  // reaches the caller without a prefix, as init and New pass it on as it is.
  auto missing = XClient::New("127.0.0.1:1", {WithConfigFile((dir_ / "none.yaml").string())});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (dir_ / "none.yaml").string() + ": no such file or directory");

  // The letter x is no digit in any base the integer reader knows, so the file is valid YAML but
  // the field is refused.
  auto malformed =
      XClient::New("127.0.0.1:1", {WithConfigFile(File("bad.yaml", "txVersion: x\n"))});
  ASSERT_FALSE(malformed);

  auto good = XClient::New("127.0.0.1:1", {WithConfigFile(File("good.yaml", "txVersion: 4\n"))});
  ASSERT_TRUE(good) << good.error().text();
  // The value comes from the client's own copy of the parsed file, not from the record that SetUp
  // published.
  EXPECT_EQ((*good)->cfg().TxVersion, 4);
  EXPECT_EQ((*good)->ec(), nullptr);
}

TEST_F(ClientTest, EndorserConnectionOnlyWithComplianceChecks) {
  // The endorser refuses compressed calls, so a success shows the endorser
  // connection ignores the gzip option.
  fake::FakeNodeOptions no_gzip;
  // Without this the endorser would accept a compressed call too, and the query below would prove
  // nothing about the option.
  no_gzip.accept_gzip = false;
  auto endorser = FakeNode::Start(no_gzip);
  auto node = FakeNode::Start();
  ASSERT_TRUE(endorser && node);
  // Made under the fixture's default record, which leaves compliance checks off.
  auto off = XClient::New(node->address());
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->ec(), nullptr);

  CommConfig cfg;
  cfg.ComplianceCheck.IsNeedComplianceCheck = true;
  cfg.EndorseServiceHost = endorser->address();
  // Has to come before the next New: a client looks up the shared record once, while it is being
  // created, and the one made above keeps its old record.
  ResetInstanceForTesting(cfg);
  auto on = XClient::New(node->address(), {WithGrpcGZIP()});
  ASSERT_TRUE(on);
  ASSERT_NE((*on)->ec(), nullptr);
  auto tx = Query(**on);
  ASSERT_TRUE(tx) << tx.error().text();
  // With checks on, the query goes to the endorser alone: it saw exactly one call, and the node
  // saw none.
  EXPECT_EQ(endorser->Methods(), std::vector<std::string>{"/pb.xendorser/EndorserCall"});
  EXPECT_TRUE(node->Methods().empty());
}

// A bad target may be refused by New or may fail at the first call; both outcomes pass. What the
// test rules out is a crash, or a query that succeeds.
TEST_F(ClientTest, MalformedTargetsFailTheCallNotTheProcess) {
  for (const char* target : {"", "::not a target::", "dns:///"}) {
    SCOPED_TRACE(target);
    auto c = XClient::New(target);
    if (c) {
      auto tx = Query(**c);
      ASSERT_FALSE(tx);
      // Finding the prefix at position 0 is a starts-with test. The status code and its text are
      // left open because they may differ between targets.
      EXPECT_EQ(tx.error().text().rfind("PreExecWithSelectUTXO failed: rpc error: code = ", 0), 0u)
          << tx.error().text();
    }
  }
  CommConfig cfg;
  cfg.ComplianceCheck.IsNeedComplianceCheck = true;
  cfg.EndorseServiceHost = "";
  ResetInstanceForTesting(cfg);
  // The node address is well formed here, so the bad endorser host is what is under test. New
  // still succeeds, and the failure shows up in the query, under the endorser call's own prefix.
  auto e = XClient::New("127.0.0.1:1");
  ASSERT_TRUE(e);
  auto etx = Query(**e);
  ASSERT_FALSE(etx);
  EXPECT_EQ(etx.error().text().rfind("EndorserCall PreExecWithFee failed: rpc error: code = ", 0),
            0u)
      << etx.error().text();
}

TEST_F(ClientTest, GzipCompressesCalls) {
  fake::FakeNodeOptions no_gzip;
  no_gzip.accept_gzip = false;
  auto refusing = FakeNode::Start(no_gzip);
  auto normal = FakeNode::Start();
  ASSERT_TRUE(refusing && normal);

  // The control case: the same node answers an uncompressed call, so the refusal below can only
  // come from compression.
  auto plain = XClient::New(refusing->address());
  ASSERT_TRUE(plain);
  auto ok = Query(**plain);
  EXPECT_TRUE(ok) << ok.error().text();

  // Same address as the plain client but other settings. Were this client handed the plain
  // client's connection, its call would go out uncompressed and succeed, and the next assertion
  // would fail.
  auto zipped = XClient::New(refusing->address(), {WithGrpcGZIP()});
  ASSERT_TRUE(zipped);
  auto refused = Query(**zipped);
  ASSERT_FALSE(refused) << "a node that takes no gzip must refuse a compressed call";
  EXPECT_NE(refused.error().text().find("rpc error: code = "), std::string::npos);

  auto zipped_ok = XClient::New(normal->address(), {WithGrpcGZIP()});
  ASSERT_TRUE(zipped_ok);
  auto tx = Query(**zipped_ok);
  ASSERT_TRUE(tx) << tx.error().text();
  // The argument arrives intact at a node that accepts gzip, so the compressed request was also
  // read back correctly.
  EXPECT_EQ(normal->PreExecRequests().at(0).request().requests(0).args().at("id"), "1");
}

// IP-literal and named endpoints both reach the node.
TEST_F(ClientTest, IpLiteralAndNamedEndpointsReachTheNode) {
  auto node = FakeNode::Start();
  ASSERT_TRUE(node);
  // The second endpoint is a different string for the same port, so both queries land on one node
  // and can be told apart by their authority.
  for (const std::string& endpoint :
       {node->address(), "localhost:" + std::to_string(node->port())}) {
    SCOPED_TRACE(endpoint);
    auto c = XClient::New(endpoint);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->node(), endpoint);
    auto tx = Query(**c);
    EXPECT_TRUE(tx) << tx.error().text();
  }
  auto calls = node->Calls();
  // ASSERT, because the lines below index into the list and must not run when a call is missing.
  ASSERT_EQ(calls.size(), 2u);
  // The node sees the target as the authority, whoever made the connection.
  EXPECT_EQ(calls[0].authority, node->address());
  EXPECT_EQ(calls[1].authority, "localhost:" + std::to_string(node->port()));
}

// Targets in the forms only gRPC's resolver knows still reach the node.
TEST_F(ClientTest, ResolverSchemeTargetsReachTheNode) {
  auto node = FakeNode::Start();
  ASSERT_TRUE(node);
  // The first form names a resolver scheme with an empty authority, hence three slashes; the
  // second puts the address straight after the scheme.
  for (const std::string& endpoint : {"dns:///" + node->address(), "ipv4:" + node->address()}) {
    SCOPED_TRACE(endpoint);
    auto c = XClient::New(endpoint);
    ASSERT_TRUE(c) << c.error().text();
    auto tx = Query(**c);
    EXPECT_TRUE(tx) << tx.error().text();
  }
  // One query for each of the two targets, both seen by the same node.
  EXPECT_EQ(node->Methods().size(), 2u);
}

// Accepts the connections that arrive at `listener` until none comes for `quiet_ms`; the
// accepted sockets are kept open in `into`.
int AcceptAll(testing_support::LoopbackListener& listener, std::vector<int>& into,
              int quiet_ms) {
  int n = 0;
  // The wait starts again after each accepted connection, so the function returns quiet_ms after
  // the last one. With 500, connections that arrive at 0 and 300 ms are both counted, and the call
  // ends at about 800 ms.
  while (listener.ConnectionWaiting(quiet_ms)) {
    into.push_back(listener.Accept());
    ++n;
  }
  return n;
}

// The node and endorser connections start when the first client for them is made, before any
// call, and New does not wait for them. They outlive the client: later clients use them, and
// no further connection arrives.
TEST_F(ClientTest, NewStartsConnectingWithoutWaiting) {
  testing_support::LoopbackListener node, endorser;
  // An empty port means that a listener could not be set up, and the rest of the test would then
  // have nothing to connect to.
  ASSERT_FALSE(node.port().empty() || endorser.port().empty());
  CommConfig cfg;
  cfg.ComplianceCheck.IsNeedComplianceCheck = true;
  cfg.EndorseServiceHost = endorser.target();
  ResetInstanceForTesting(cfg);
  // The listeners never answer in HTTP/2, yet New returns: it only starts the connections. The
  // configuration above must already be published, or no endorser connection would be made.
  auto c = XClient::New(node.target());
  ASSERT_TRUE(c) << c.error().text();
  // Allows up to two seconds for the first connection to arrive, so that the shorter quiet period
  // used for counting below does not run out before a slow start.
  EXPECT_TRUE(node.ConnectionWaiting(2000));
  EXPECT_TRUE(endorser.ConnectionWaiting(2000));
  std::vector<int> peers;
  // An exact count: too few would mean that some connections wait for a call, too many that the
  // client dials more than its share.
  EXPECT_EQ(AcceptAll(node, peers, 500), kConnectionsPerTarget);
  EXPECT_EQ(AcceptAll(endorser, peers, 500), kConnectionsPerTarget);

  // Resets the unique_ptr inside the result, which destroys the client while the process keeps its
  // connections.
  c->reset();
  auto again = XClient::New(node.target());
  ASSERT_TRUE(again);
  // No new arrivals, so the second client took over the connections of the destroyed one.
  EXPECT_EQ(AcceptAll(node, peers, 300), 0);
  EXPECT_EQ(AcceptAll(endorser, peers, 100), 0);
  // The sockets stay open until here because a closed one could make the client dial again, and
  // that would spoil the counts above.
  for (int fd : peers) ::close(fd);
}

// A port that answers in HTTP/1 and hangs up fails the call with an rpc error, on a
// connection dialed by the client as on one made by gRPC's own channel.
TEST_F(ClientTest, PeerThatSpeaksNoHttp2FailsTheCall) {
  testing_support::LoopbackListener listener;
  ASSERT_FALSE(listener.port().empty());
  const std::string target = listener.target();
  // Plays the peer: it accepts, reads whatever came first, answers in HTTP/1 and closes, over and
  // over, since a client may connect several times.
  std::thread server([&listener] {
    while (true) {
      int c = listener.Accept();
      // Accept returns a negative value once the listener is shut down, which is the loop's only
      // way out.
      if (c < 0) return;
      char buf[256];
      (void)::read(c, buf, sizeof buf);
      // The size passed to write is one less than the array's, which leaves the terminating zero
      // byte off the wire.
      const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
      (void)::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  });
  // The bare address is dialed by the client itself, while the scheme form is left to gRPC's
  // resolver, so the loop covers both kinds of connection.
  for (const std::string& endpoint : {target, "ipv4:" + target}) {
    SCOPED_TRACE(endpoint);
    auto c = XClient::New(endpoint);
    ASSERT_TRUE(c) << c.error().text();
    auto tx = Query(**c);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().text().rfind("PreExecWithSelectUTXO failed: rpc error: code = ", 0), 0u)
        << tx.error().text();
  }
  // Must come before the join: the server thread sits in Accept and would otherwise never end.
  listener.Shutdown();
  server.join();
}

// A node on the IPv6 loopback, reached through its bracketed literal.
TEST_F(ClientTest, Ipv6LiteralEndpointReachesTheNode) {
  // A minimal node with a single method; the generated base class answers the others as
  // unimplemented. The service is declared before the server, so it is destroyed after it, as gRPC
  // requires of a registered service.
  class Node final : public pb::Xchain::Service {
    grpc::Status PreExecWithSelectUTXO(grpc::ServerContext*,
                                       const pb::PreExecWithSelectUTXORequest*,
                                       pb::PreExecWithSelectUTXOResponse* resp) override {
      resp->mutable_response()->add_responses()->set_body("v6");
      return grpc::Status::OK;
    }
  } service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which BuildAndStart writes to `port`. If the
  // address cannot be bound, `port` stays 0, and the check below skips the test on machines
  // without IPv6.
  builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto c = XClient::New("[::1]:" + std::to_string(port));
  ASSERT_TRUE(c) << c.error().text();
  auto tx = Query(**c);
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(tx->ContractResponse);
  // Only this server sends that body, so the reply came over the IPv6 endpoint.
  EXPECT_EQ(tx->ContractResponse->body(), "v6");
  server->Shutdown();
}

// Adds a node that speaks TLS, with a fresh set of keys and certificates. The client's material is
// also written to files, because WithGrpcTLS takes paths rather than PEM text.
class TlsTest : public ClientTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first: it creates the directory that File writes into below.
    ClientTest::SetUp();
    pki_ = fake::MakeTestPki("node.test");
    ASSERT_FALSE(pki_.ca_cert_pem.empty());
    fake::FakeNodeOptions opts;
    opts.tls = fake::FakeNodeTls{pki_.server_cert_pem, pki_.server_key_pem, pki_.ca_cert_pem};
    node_ = FakeNode::Start(opts);
    ASSERT_TRUE(node_);
    ca_ = File("ca.pem", pki_.ca_cert_pem);
    cert_ = File("client.pem", pki_.client_cert_pem);
    key_ = File("client.key", pki_.client_key_pem);
  }
  fake::TestPki pki_;
  std::unique_ptr<FakeNode> node_;
  std::string ca_, cert_, key_;
};

TEST_F(TlsTest, ConnectsWithClientCertificate) {
  // The node is reached by its IP address while its certificate is made for node.test, so the name
  // to verify has to be given in the option.
  auto c = XClient::New(node_->address(), {WithGrpcTLS("node.test", ca_, cert_, key_)});
  ASSERT_TRUE(c) << c.error().text();
  auto tx = Query(**c);
  ASSERT_TRUE(tx) << tx.error().text();
  EXPECT_EQ(node_->Methods().size(), 1u);
}

// A TLS connection starts at New as a plaintext one does, not at the first call.
TEST_F(TlsTest, ConnectionStartsAtNew) {
  testing_support::LoopbackListener listener;
  ASSERT_FALSE(listener.port().empty());
  // The listener never takes part in a handshake. The arrival of the TCP connection alone shows
  // that New began to connect.
  auto c = XClient::New(listener.target(), {WithGrpcTLS("node.test", ca_, cert_, key_)});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(listener.ConnectionWaiting(2000));
}

TEST_F(TlsTest, TlsWithGzip) {
  auto c =
      XClient::New(node_->address(), {WithGrpcGZIP(), WithGrpcTLS("node.test", ca_, cert_, key_)});
  ASSERT_TRUE(c) << c.error().text();
  auto tx = Query(**c);
  EXPECT_TRUE(tx) << tx.error().text();
}

// New succeeds in each case because it does not wait for the handshake, and the mismatch appears
// as Unavailable on the first call. Compare MaterialErrors, where New itself fails.
TEST_F(TlsTest, ConnectionFailuresAreUnavailable) {
  struct {
    const char* name;
    std::vector<ClientOption> opts;
  } cases[] = {
      {"wrong_server_name", {WithGrpcTLS("other.test", ca_, cert_, key_)}},
      {"plaintext", {}},
      // An empty server name means plaintext even with every path set.
      {"empty_server_name", {WithGrpcTLS("", ca_, cert_, key_)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = XClient::New(node_->address(), c.opts);
    ASSERT_TRUE(client) << client.error().text();
    auto tx = Query(**client);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().text().rfind(
                  "PreExecWithSelectUTXO failed: rpc error: code = Unavailable desc = ", 0),
              0u)
        << tx.error().text();
  }
  // None of the failed connections carried a request as far as the node's handlers.
  EXPECT_TRUE(node_->Methods().empty());
}

// A CA file may carry other blocks and damaged certificates; the usable
// certificates after them still become trusted roots.
TEST_F(TlsTest, CaFileBlocksThatAreNotCertificatesAreSkipped) {
  const std::string junk_cert =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  // The order is the point: a private key, then a bad certificate block, and the real CA last. A
  // loader that gave up at the first unusable block would end up without this root, and the
  // handshake in the query would fail.
  std::string ca = File("mixed-ca.pem", pki_.client_key_pem + junk_cert + pki_.ca_cert_pem);
  auto c = XClient::New(node_->address(), {WithGrpcTLS("node.test", ca, cert_, key_)});
  ASSERT_TRUE(c) << c.error().text();
  auto tx = Query(**c);
  EXPECT_TRUE(tx) << tx.error().text();
}

// The client key encrypted under a passphrase.
std::string EncryptedKey(const std::string& key_pem) {
  // The BIO reads straight from key_pem's buffer without copying it, so it is used and freed while
  // the string is still alive.
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  // An empty result makes the caller's check for the encrypted header fail, so a bad key cannot go
  // unnoticed.
  if (key == nullptr) return "";
  BIO* out = BIO_new(BIO_s_mem());
  static const char kPass[] = "secret";
  // Passing a cipher is what makes OpenSSL write an encrypted PKCS#8 block. The length leaves out
  // the array's closing zero byte, which is not part of the passphrase.
  PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), kPass, sizeof kPass - 1, nullptr,
                                nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // `data` points into the BIO's own memory, so the bytes are copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

// Each case spoils one of the three files and leaves the others good, so the expected text can be
// tied to that file.
TEST_F(TlsTest, MaterialErrors) {
  std::string missing = (dir_ / "missing.pem").string();
  std::string no_pem = File("junk.pem", "this is not a certificate\n");
  // A second set for the same name but with its own keys: its client key parses well and yet does
  // not belong to cert_.
  fake::TestPki other = fake::MakeTestPki("node.test");
  std::string other_key = File("other.key", other.client_key_pem);
  const std::string encrypted_pem = EncryptedKey(pki_.client_key_pem);
  // Guards the encrypted_key case: were the key written in plain form, that case would no longer
  // test what its name says.
  ASSERT_NE(encrypted_pem.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  std::string encrypted_key = File("encrypted.key", encrypted_pem);
  struct {
    const char* name;
    std::string ca, cert, key;
    std::string error;
  } cases[] = {
      {"missing_cert", ca_, missing, key_, "open " + missing + ": no such file or directory"},
      {"missing_key", ca_, cert_, missing, "open " + missing + ": no such file or directory"},
      {"missing_ca", missing, cert_, key_, "open " + missing + ": no such file or directory"},
      {"ca_without_pem", no_pem, cert_, key_, "certPool add ca cert failed"},
      {"key_not_pem", ca_, cert_, no_pem, "tls: failed to find any PEM data in key input"},
      {"cert_not_pem", ca_, no_pem, key_, "tls: failed to find any PEM data in certificate input"},
      {"key_of_other_cert", ca_, cert_, other_key, "tls: private key does not match public key"},
      // Refused at once, never a passphrase prompt on the terminal.
      {"encrypted_key", ca_, cert_, encrypted_key, "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = XClient::New(node_->address(), {WithGrpcTLS("node.test", c.ca, c.cert, c.key)});
    // Files are read while the client is being made, so the error comes from New and no query is
    // needed. The comparison is exact, as New adds no prefix to connection errors.
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), c.error);
  }
}

}  // namespace
}  // namespace chainclient
