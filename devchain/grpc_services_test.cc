// The log lines of the chain's answers: a short call's line is written whole, and a text taken
// from a call is cut at 1 KiB with its length, so that a 10 MiB argument does not make a
// 10 MiB line.
#include "devchain/grpc_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devchain/genesis.h"
#include "devchain/node.h"
#include "devchain/testing/tx_builder.h"

namespace devchain {
namespace {

constexpr char kAccount[] = "XC1111111111111111@xuper";

TEST(GrpcServicesTest, LogsShortTextsWholeAndCutsLongOnes) {
  const testing::Signer writer = testing::NewSigner();
  Genesis g;
  g.chain = "xuper";
  g.accounts.push_back({kAccount, {writer.address}});
  g.funds.push_back({kAccount, 1000000, 4});
  g.admins = {kAccount};
  auto node = Node::Create(g);
  ASSERT_TRUE(node.has_value()) << node.error().text();
  XchainService xchain(**node);
  const std::vector<std::string> auth{std::string(kAccount) + "/" + writer.address};
  const std::string long_id(100000, 'q');

  ::testing::internal::CaptureStderr();
  for (const std::string& id : {std::string("short-id"), long_id}) {
    pb::PreExecWithSelectUTXOResponse reply;
    xchain.AnswerPreExec(testing::PreExecRequest(kAccount, auth, "queryRecords", {{"id", id}}),
                         &reply);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();

  const std::string whole =
      "method=queryRecords outcome=contract status 404 (goods short-id not found)";
  EXPECT_NE(log.find(whole), std::string::npos) << log;
  const std::string cut = "goods " + std::string(1024 - 6, 'q') + "...(" +
                          std::to_string(long_id.size() + 16) + " bytes))";
  EXPECT_NE(log.find(cut), std::string::npos) << log.substr(0, 300);
  EXPECT_LT(log.size(), 3000u);
}

}  // namespace
}  // namespace devchain
