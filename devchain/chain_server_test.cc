#include "devchain/chain_server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devchain/genesis.h"
#include "devchain/node.h"
#include "devchain/testing/tx_builder.h"
#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace devchain {
namespace {

constexpr char kAccount[] = "XC1111111111111111@xuper";

// Both servers answer from their few threads: many callers at once are all served, PreExec
// (not served here) is Unimplemented, the endorser answers on its own port, and stopping ends
// the threads.
TEST(ChainServerTest, AnswersManyCallersFromAFewThreadsAndStops) {
  const testing::Signer writer = testing::NewSigner();
  Genesis g;
  g.chain = "xuper";
  g.accounts.push_back({kAccount, {writer.address}});
  g.funds.push_back({kAccount, 1000000, 64});
  g.admins = {kAccount};
  auto node = Node::Create(g, NodeOptions{std::chrono::milliseconds(0)});
  ASSERT_TRUE(node.has_value()) << node.error().text();
  XchainService xchain(**node);
  EndorserService endorser(**node);
  auto node_server =
      ChainServer::Serve(xchain, {"127.0.0.1:0", grpc::InsecureServerCredentials(), 2});
  auto endorser_server =
      ChainServer::Serve(endorser, {"127.0.0.1:0", grpc::InsecureServerCredentials(), 1});
  ASSERT_TRUE(node_server && endorser_server);
  ASSERT_NE(node_server->port(), endorser_server->port());

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(node_server->port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = pb::Xchain::NewStub(channel);
  const std::vector<std::string> auth{std::string(kAccount) + "/" + writer.address};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        grpc::ClientContext ctx;
        pb::PreExecWithSelectUTXOResponse reply;
        auto request = testing::PreExecRequest(
            kAccount, auth, "createGoods", {{"id", std::to_string(t * 100 + i)}, {"desc", "d"}});
        request.set_bcname("xuper");
        auto st = stub->PreExecWithSelectUTXO(&ctx, request, &reply);
        if (st.ok() && reply.utxooutput().utxolist_size() > 0) ++answered;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 80);

  {
    grpc::ClientContext ctx;
    pb::CommonReply reply;
    pb::TxStatus empty;
    ASSERT_TRUE(stub->PostTx(&ctx, empty, &reply).ok());
    EXPECT_EQ(reply.header().error(), pb::VALIDATE_ERROR);
  }
  {
    grpc::ClientContext ctx;
    pb::InvokeRPCResponse reply;
    EXPECT_EQ(stub->PreExec(&ctx, pb::InvokeRPCRequest(), &reply).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    auto endorser_stub = pb::xendorser::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(endorser_server->port()),
                            grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    pb::EndorserResponse reply;
    auto st = endorser_stub->EndorserCall(&ctx, pb::EndorserRequest(), &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "this chain has no endorser");
  }

  node_server->Stop(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  pb::UtxoOutput reply;
  EXPECT_EQ(stub->SelectUTXO(&ctx, pb::UtxoInput(), &reply).error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

// A node whose pre-execution of a long message (its chain name longer than kLongCallBytes)
// waits until the test lets it go; other calls are answered at once.
class HeldLongCall {
 public:
  NodeAnswers Answers() {
    return {
        [this](const pb::PreExecWithSelectUTXORequest& q, pb::PreExecWithSelectUTXOResponse* r) {
          if (q.bcname().size() > kLongCallBytes) {
            started_.set_value();
            // Bounded, so that a broken server fails the test instead of hanging it.
            if (release_.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
              return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "never released");
          }
          r->mutable_header()->set_logid(q.bcname().substr(0, 5));
          return grpc::Status::OK;
        },
        [](const pb::UtxoInput&, pb::UtxoOutput*) { return grpc::Status::OK; },
        [](const pb::TxStatus&, pb::CommonReply*) { return grpc::Status::OK; }};
  }
  void AwaitStart() { started_.get_future().wait(); }
  void Release() { release_promise_.set_value(); }

 private:
  std::promise<void> started_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

struct Reply {
  grpc::Status status;
  std::string logid;
};

Reply PreExecOn(pb::Xchain::Stub& stub, const std::string& bcname,
                std::chrono::seconds deadline = std::chrono::seconds(60)) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  pb::PreExecWithSelectUTXORequest request;
  request.set_bcname(bcname);
  pb::PreExecWithSelectUTXOResponse reply;
  grpc::Status st = stub.PreExecWithSelectUTXO(&ctx, request, &reply);
  return {st, reply.header().logid()};
}

// One queue thread answering for `node`.
std::unique_ptr<ChainServer> ServeOnOneThread(HeldLongCall& node) {
  return ChainServer::Serve(node.Answers(), {"127.0.0.1:0", grpc::InsecureServerCredentials(), 1});
}

std::shared_ptr<grpc::Channel> ChannelTo(const ChainServer& server) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()),
                             grpc::InsecureChannelCredentials());
}

// Sends a long call and returns once the node holds it.
std::future<Reply> HoldALongCall(pb::Xchain::Stub& stub, HeldLongCall& node) {
  auto long_call = std::async(std::launch::async, [&stub] {
    return PreExecOn(stub, "long-" + std::string(kLongCallBytes, 'x'));
  });
  node.AwaitStart();
  return long_call;
}

// With one queue thread, a short call is answered while a long one is still running: the long
// call went to a helper and did not hold the queue.
TEST(ChainServerTest, AShortCallIsNotQueuedBehindALongOne) {
  HeldLongCall node;
  auto server = ServeOnOneThread(node);
  ASSERT_TRUE(server);
  auto stub = pb::Xchain::NewStub(ChannelTo(*server));
  auto long_call = HoldALongCall(*stub, node);
  for (int i = 0; i < 3; ++i) {
    const Reply short_call = PreExecOn(*stub, "short");
    EXPECT_TRUE(short_call.status.ok()) << short_call.status.error_message();
    EXPECT_EQ(short_call.logid, "short");
  }
  node.Release();
  const Reply long_reply = long_call.get();
  EXPECT_TRUE(long_reply.status.ok()) << long_reply.status.error_message();
  EXPECT_EQ(long_reply.logid, "long-");
}

// A call that is still running on a helper when the server stops is finished, not cut.
TEST(ChainServerTest, StopLetsALongCallOnAHelperFinish) {
  HeldLongCall node;
  auto server = ServeOnOneThread(node);
  ASSERT_TRUE(server);
  auto stub = pb::Xchain::NewStub(ChannelTo(*server));
  auto long_call = HoldALongCall(*stub, node);
  auto stopped = std::async(std::launch::async, [&] {
    server->Stop(std::chrono::system_clock::now() + std::chrono::seconds(60));
  });
  // The server is stopping once it takes no new calls. A call that comes in just as it begins
  // to stop may be neither refused nor answered until the stop ends, which waits for the long
  // call: such a call is given up after a while and counts as not taken. (On a slow machine a
  // call given up too soon only lets the long call go before the stop, which it also survives.)
  bool refusing = false;
  for (int i = 0; i < 600 && !refusing; ++i) {
    refusing = !PreExecOn(*stub, "short", std::chrono::seconds(2)).status.ok();
    if (!refusing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refusing);
  node.Release();
  const Reply long_reply = long_call.get();
  EXPECT_TRUE(long_reply.status.ok()) << long_reply.status.error_message();
  EXPECT_EQ(long_reply.logid, "long-");
  stopped.get();
}

// A message that does not parse is refused as gRPC's typed requests refuse it, whether it is
// parsed on the queue's thread or on a helper.
TEST(ChainServerTest, AMessageThatDoesNotParseIsRefused) {
  HeldLongCall node;
  auto server = ServeOnOneThread(node);
  ASSERT_TRUE(server);
  grpc::GenericStub stub(ChannelTo(*server));
  for (const std::size_t size : {std::size_t{16}, kLongCallBytes + 16}) {
    SCOPED_TRACE(size);
    const std::string garbage(size, '\xff');  // a varint that never ends
    grpc::Slice slice(garbage);
    const grpc::ByteBuffer request(&slice, 1);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    grpc::CompletionQueue cq;
    auto call = stub.PrepareUnaryCall(&ctx, "/pb.Xchain/PreExecWithSelectUTXO", request, &cq);
    call->StartCall();
    grpc::ByteBuffer reply;
    grpc::Status status;
    call->Finish(&reply, &status, &cq);
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "Unable to parse request");
  }
}

}  // namespace
}  // namespace devchain
