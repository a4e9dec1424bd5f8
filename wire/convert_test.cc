/*
 * Tests the conversion of a transaction to its ledger form and the text check behind it. The
 * conversion tests compare the result with the source and pin the silent failure on bad text. The
 * coverage test walks the transaction's descriptor, collects one planting function per string
 * field it reaches, then runs each against a fresh transaction and expects CheckTxText to refuse
 * it.
 */
#include "wire/convert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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
  // Comparing encoded bytes works because the one map here holds a single entry; protobuf gives no
  // fixed order for larger maps.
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
  // Reading the capture also ends it, so this comes before the ASSERT, whose early return would
  // leave stderr captured.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(ledger.has_value());
  EXPECT_EQ(ledger.error().text(), "tx convert fail");
}

// Every string field reachable from a transaction, found through its descriptor, must be
// checked: one missed field would let protobuf log (and the node reject) what we hash.
TEST(CheckTxText, CoversEveryStringField) {
  using google::protobuf::Descriptor;
  using google::protobuf::FieldDescriptor;
  using google::protobuf::Message;
  // Each setter plants one invalid string somewhere in a fresh transaction.
  std::vector<std::pair<std::string, std::function<void(Message*)>>> setters;
  // The lambda calls itself through this variable, hence the spelled-out std::function type.
  // Recursion has no visited set, so it ends only while no message type contains itself.
  std::function<void(const Descriptor&, std::string, std::function<Message*(Message*)>)> walk =
      [&](const Descriptor& d, std::string path, std::function<Message*(Message*)> reach) {
        for (int i = 0; i < d.field_count(); ++i) {
          const FieldDescriptor* f = d.field(i);
          const std::string here = path + "." + f->name();
          // Maps are tested first because a map field also reports TYPE_MESSAGE and would
          // otherwise be walked as a nested message.
          if (f->is_map()) {
            const FieldDescriptor* key = f->message_type()->map_key();
            if (key->type() == FieldDescriptor::TYPE_STRING) {
              setters.emplace_back(here + "<key>", [reach, f, key](Message* root) {
                Message* m = reach(root);
                Message* e = m->GetReflection()->AddMessage(m, f);
                e->GetReflection()->SetString(e, key, "\xff");
              });
            }
            continue;
          }
          if (f->type() == FieldDescriptor::TYPE_STRING) {
            setters.emplace_back(here, [reach, f](Message* root) {
              Message* m = reach(root);
              if (f->is_repeated()) {
                m->GetReflection()->AddString(m, f, "\xff");
              } else {
                m->GetReflection()->SetString(m, f, "\xff");
              }
            });
          } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            // Extends the route by one step: run the parent's `reach`, then create the child.
            // `reach` and `f` are captured by value because the setters run after this walk has
            // returned.
            walk(*f->message_type(), here, [reach, f](Message* root) {
              Message* m = reach(root);
              return f->is_repeated() ? m->GetReflection()->AddMessage(m, f)
                                      : m->GetReflection()->MutableMessage(m, f);
            });
          }
        }
      };
  walk(*pb::Transaction::descriptor(), "tx", [](Message* m) { return m; });
  // Guards against a walk that finds little or nothing, which would let the loop below pass
  // without testing.
  ASSERT_GE(setters.size(), 15u);
  for (const auto& [path, plant] : setters) {
    pb::Transaction tx;
    plant(&tx);
    EXPECT_FALSE(CheckTxText(tx).has_value()) << path;
  }
  // The control case: an empty transaction passes, so the refusals above come from the planted
  // string.
  EXPECT_TRUE(CheckTxText(pb::Transaction()).has_value());
}

}  // namespace
}  // namespace wire
