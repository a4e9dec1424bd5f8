// No copy of a writer's secrets outlives its request: write requests go through the real
// HTTP server and chain client (in-process, against the fake node), succeeding and
// failing at several steps, in URL-encoded and multipart bodies; then the process's own
// memory is searched for the writer's mnemonic, its seed and its private key (D as the
// decimal digits of the key text, as raw bytes and as big-number words), and so is every
// block freed on the way, by operator delete or by OpenSSL. Both crypto suites.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chainclient/config/config.h"
#include "chainclient/testing/fake_node.h"
#include "common/secret.h"
#include "common/testing/freed_block_check.h"
#include "common/testing/memory_scan.h"
#include "common/testing/wiped_stack.h"
#include "crypto/account/account.h"
#include "crypto/crypto_client.h"
#include "crypto/hdwallet/mnemonic.h"
#include "service/http/server.h"
#include "service/record_operations.h"
#include "service/routes.h"
#include "service/testing_suites.h"

namespace service {
namespace {

using chainclient::fake::FakeNode;
using common::Secret;
using common::testing::MaskedNeedle;

constexpr int kChinese = crypto::kLanguageSimplifiedChinese;

using testing::SuiteParam;

// The needles of one writer: its mnemonic, seed and D, derived here in wiped storage.
std::vector<MaskedNeedle> NeedlesOf(crypto::Suite suite, const Secret& mnemonic) {
  std::vector<MaskedNeedle> needles;
  common::testing::AddNeedles(needles, "mnemonic", mnemonic.view());
  auto seed = crypto::hdwallet::GenerateSeedWithErrorChecking(
      suite, mnemonic, crypto::account::AccountPassword(), crypto::account::kAccountSeedLen,
      kChinese);
  EXPECT_TRUE(seed);
  if (seed) common::testing::AddNeedles(needles, "seed", seed->view());
  auto account = crypto::account::GenerateAccountByMnemonic(suite, mnemonic, kChinese);
  EXPECT_TRUE(account);
  if (!account) return needles;
  std::string_view key = account->JsonPrivateKey.view();
  std::string_view digits = key.substr(key.find("\"D\":") + 4);
  digits = digits.substr(0, digits.find('}'));
  common::testing::AddNeedles(needles, "D digits", digits);
  auto d = crypto::account::GenerateKeyBySeed(suite, seed->view());
  EXPECT_TRUE(d);
  if (d) {
    common::testing::AddNeedles(
        needles, "D bytes",
        std::string_view(reinterpret_cast<const char*>(d->d.data()), d->d.size()));
    // Big-number libraries keep D as little-endian words: on this machine, the bytes reversed.
    Secret reversed(std::string_view(reinterpret_cast<const char*>(d->d.data()), d->d.size()));
    std::reverse(reversed.data(), reversed.data() + reversed.size());
    common::testing::AddNeedles(needles, "D as big-number words", reversed.view());
  }
  return needles;
}

// Sends one request on a fresh connection, reads the reply to the end and returns it.
// The request is built in wiped storage, so the client side leaves no copy either.
std::string RoundTrip(uint16_t port, const Secret& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect";
    if (fd >= 0) ::close(fd);
    return {};
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, size_t(n));
  ::close(fd);
  return reply;
}

Secret UrlEncodedRequest(std::string_view path, std::string_view fields, const Secret& mnemonic) {
  // The mnemonic goes as typed: form readers take raw UTF-8 bytes in a value.
  Secret body(fields);
  body.Append("&account=");
  body.Append(mnemonic);
  Secret request("POST ");
  request.Append(path);
  request.Append(
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ");
  request.Append(std::to_string(body.size()));
  request.Append("\r\n\r\n");
  request.Append(body);
  return request;
}

Secret MultipartRequest(std::string_view path, std::string_view id, const Secret& mnemonic) {
  Secret body;
  auto part = [&](std::string_view name, std::string_view value) {
    body.Append("--XyZ\r\nContent-Disposition: form-data; name=\"");
    body.Append(name);
    body.Append("\"\r\n\r\n");
    body.Append(value);
    body.Append("\r\n");
  };
  part("id", id);
  part("desc", "pears");
  part("account", mnemonic);
  part("contractAccount", "XC1234567890123456@xuper");
  body.Append("--XyZ--\r\n");
  Secret request("POST ");
  request.Append(path);
  request.Append(
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: ");
  request.Append(std::to_string(body.size()));
  request.Append("\r\n\r\n");
  request.Append(body);
  return request;
}

class SecretScanTest : public ::testing::TestWithParam<SuiteParam> {
 protected:
  static void SetUpTestSuite() {
    // Freed memory stays mapped and keeps its bytes (no trimming, no mmap per block), as in
    // a long-running process where a leftover copy would sit until the block is reused.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
  }
  void SetUp() override {
    chainclient::CommConfig cfg;
    cfg.Crypto = GetParam().config_crypto;
    chainclient::ResetInstanceForTesting(cfg);
    node_ = FakeNode::Start();
    ASSERT_TRUE(node_);
    auto query = crypto::NewAccountMnemonic(GetParam().suite, kChinese);
    ASSERT_TRUE(query);
    // Kept for the life of the process: connection threads may still hold them.
    static std::vector<std::unique_ptr<ChainRecordOperations>> all_ops;
    Settings settings;
    settings.node = node_->address();
    settings.query_mnemonic = *query;
    auto* ops = all_ops.emplace_back(new ChainRecordOperations(std::move(settings))).get();
    RouterSinks sinks{[](std::string_view) {}, [](std::string_view) {}, false};
    auto router = BuildRouter(*ops, std::move(sinks));
    router_watch_ = router;
    auto server = HttpServer::Listen(0, std::move(router));
    ASSERT_TRUE(server) << server.error().text();
    server_ = *server;
    std::thread([s = server_] { (void)s->Serve(); }).detach();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    chainclient::ResetInstanceForTesting(std::nullopt);
  }

  // Stops the server and waits until every connection thread has ended: the last one
  // releases the router, after its request's objects are gone.
  void StopServerAndWait() {
    server_->Shutdown();
    server_.reset();
    for (int i = 0; i < 3000 && !router_watch_.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(router_watch_.expired()) << "a connection thread did not end";
  }

  std::unique_ptr<FakeNode> node_;
  std::shared_ptr<HttpServer> server_;
  std::weak_ptr<const Router> router_watch_;
};

TEST_P(SecretScanTest, NoCopyOfTheWritersSecretsOutlivesItsRequests) {
  std::vector<MaskedNeedle> needles;
  // The test's own side (making the mnemonic and the needles, building the requests)
  // leaves copies on whatever stack it runs on; on its own wiped stack they cannot be
  // mistaken for the service's.
  common::testing::RunOnWipedStack([&] {
    auto mnemonic = crypto::GenerateAccountMnemonic(GetParam().suite, kChinese, 12);
    ASSERT_TRUE(mnemonic);
    needles = NeedlesOf(GetParam().suite, *mnemonic);
    ASSERT_GE(needles.size(), 4u);
    // Every block freed from here on is searched before the allocator can reuse it.
    common::testing::ArmFreedBlockCheck(&needles);
    const std::string fields = "id=g1&desc=apples&contractAccount=XC1234567890123456%40xuper";

    // Success, in both body forms.
    node_->OnPreExecWithSelectUTXO(
        [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = FakeNode::FundedPreExecReply(req);
          return grpc::Status::OK;
        });
    std::string reply = RoundTrip(server_->port(), UrlEncodedRequest("/create", fields, *mnemonic));
    EXPECT_NE(reply.find("TxID:"), std::string::npos) << reply;
    reply = RoundTrip(server_->port(), MultipartRequest("/update", "g1", *mnemonic));
    EXPECT_NE(reply.find("TxID:"), std::string::npos) << reply;

    // The node refuses the signed transaction.
    node_->OnPostTx([](const pb::TxStatus&, pb::CommonReply*) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is restarting");
    });
    reply = RoundTrip(server_->port(), UrlEncodedRequest("/create", fields, *mnemonic));
    EXPECT_NE(reply.find("create err: "), std::string::npos) << reply;
    reply = RoundTrip(server_->port(), MultipartRequest("/update", "g2", *mnemonic));
    EXPECT_NE(reply.find("update err: "), std::string::npos) << reply;

    // The contract refuses the call at pre-execution, after the derivation.
    node_->OnPreExecWithSelectUTXO(
        [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = FakeNode::DefaultPreExecReply(req);
          resp->mutable_response()->mutable_responses(0)->set_status(500);
          resp->mutable_response()->mutable_responses(0)->set_message("no such record");
          return grpc::Status::OK;
        });
    reply = RoundTrip(
        server_->port(),
        UrlEncodedRequest("/addAdmin", "address=x&contractAccount=XC1234567890123456", *mnemonic));
    EXPECT_NE(reply.find("update err: "), std::string::npos) << reply;

    // A malformed contract account, refused after the account was derived.
    reply = RoundTrip(server_->port(),
                      UrlEncodedRequest("/create", "id=g3&desc=x&contractAccount=XC12", *mnemonic));
    EXPECT_NE(reply.find("setContractAccount err: "), std::string::npos) << reply;
  });
  StopServerAndWait();
  for (const auto& label : common::testing::DisarmFreedBlockCheck()) {
    ADD_FAILURE() << "a block holding the writer's " << label << " was freed without a wipe";
  }
  EXPECT_TRUE(common::testing::FreedBlockCheckCoversOpenSsl());
  for (const auto& f : common::testing::FindInOwnMemory(needles)) {
    ADD_FAILURE() << "the writer's " << f.label << " is still in memory, in " << f.region;
  }
}

TEST_P(SecretScanTest, TheScanFindsSecretsLeftBehindInLiveAndFreedMemory) {
  // A plain string, as the service once held key texts: the scan must see it.
  auto mnemonic = crypto::GenerateAccountMnemonic(GetParam().suite, kChinese, 12);
  ASSERT_TRUE(mnemonic);
  std::vector<MaskedNeedle> needles;
  common::testing::AddNeedles(needles, "mnemonic", mnemonic->view());
  auto* kept = new std::string(mnemonic->view());
  EXPECT_FALSE(common::testing::FindInOwnMemory(needles).empty());
  common::WipeString(*kept);
  delete kept;
  // Freed without a wipe: the allocator overwrites the start of the block, not the rest.
  auto* freed = new std::string(mnemonic->view());
  delete freed;
  EXPECT_FALSE(common::testing::FindInOwnMemory(needles).empty());
  mnemonic->Clear();
}

// A copy in a live frame of this thread's stack is found there; one left by work run on a
// wiped stack is gone once that work has returned.
TEST_P(SecretScanTest, TheScanFindsACopyOnTheStackAndAWipedStackLeavesNone) {
  Secret mnemonic;
  std::vector<MaskedNeedle> needles;
  common::testing::RunOnWipedStack([&] {
    auto made = crypto::GenerateAccountMnemonic(GetParam().suite, kChinese, 12);
    ASSERT_TRUE(made);
    mnemonic = std::move(*made);
    common::testing::AddNeedles(needles, "mnemonic", mnemonic.view());
  });
  ASSERT_FALSE(needles.empty());
  auto plant = [&](std::span<char> frame) {
    ASSERT_LE(mnemonic.size(), frame.size());
    std::memcpy(frame.data(), mnemonic.data(), mnemonic.size());
    // The copy counts as read, so the compiler keeps it.
    asm volatile("" : : "r"(frame.data()) : "memory");
  };
  const size_t in_storage_only = common::testing::FindInOwnMemory(needles).size();

  char frame[256];
  plant(frame);
  auto findings = common::testing::FindInOwnMemory(needles);
  EXPECT_TRUE(std::ranges::any_of(findings, [](const auto& f) {
    return f.region.find("[stack]") != std::string::npos;
  }));
  common::Wipe(frame, sizeof frame);
  EXPECT_EQ(common::testing::FindInOwnMemory(needles).size(), in_storage_only);

  common::testing::RunOnWipedStack([&] {
    char away[256];
    plant(away);
    EXPECT_GT(common::testing::FindInOwnMemory(needles).size(), in_storage_only);
  });
  mnemonic.Clear();
  EXPECT_TRUE(common::testing::FindInOwnMemory(needles).empty());
}

INSTANTIATE_TEST_SUITE_P(Suites, SecretScanTest,
                         testing::BothSuites(), testing::SuiteName);

}  // namespace
}  // namespace service
