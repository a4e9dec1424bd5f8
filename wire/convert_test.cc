#include "wire/convert.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(TxToXledger, KeepsContentAndPresence) {
  pb::Transaction tx;
  tx.set_nonce("n");
  tx.set_version(-1);
  tx.add_tx_outputs()->set_to_addr("$");
  (*tx.add_contract_requests()->mutable_args())["k"] = "";
  tx.mutable_hd_info();  // present but empty
  auto ledger = TxToXledger(tx);
  ASSERT_TRUE(ledger.has_value());
  EXPECT_EQ(ledger->SerializeAsString(), tx.SerializeAsString());
  EXPECT_TRUE(ledger->has_hd_info());
  EXPECT_FALSE(ledger->has_xuper_sign());
  ASSERT_EQ(ledger->contract_requests(0).args().count("k"), 1u);
  EXPECT_EQ(ledger->version(), -1);
}

TEST(TxToXledger, InvalidTextFailsSilently) {
  pb::Transaction tx;
  tx.add_initiator_signs()->set_publickey("\xff");
  testing::internal::CaptureStderr();
  auto ledger = TxToXledger(tx);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(ledger.has_value());
  EXPECT_EQ(ledger.error().text(), "tx convert fail");
}

}  // namespace
}  // namespace wire
