#include "devchain/chain_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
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
        auto request = testing::PreExecRequest(kAccount, auth, "createGoods",
                                               {{"id", std::to_string(t * 100 + i)}, {"desc", "d"}});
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
    auto endorser_stub = pb::xendorser::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(endorser_server->port()), grpc::InsecureChannelCredentials()));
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

}  // namespace
}  // namespace devchain
