// The invoke driver without blocking against the in-process fake node: for both suites, with
// compliance checks off and on, it makes the calls of the blocking driver in the same order and
// with the same content, and ends with the same result, error text or raised failure.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/transaction/account.h"
#include "chainclient/transaction/tx_checker.h"
#include "common/internal_failure.h"
#include "crypto/crypto_client.h"
#include "crypto/hdwallet/derive_pool.h"
#include "wire/message_json.h"

namespace chainclient {
namespace {

using fake::FakeNode;

constexpr int kEnglish = crypto::kLanguageEnglish;

// What differs between two signings of one transaction (the nonce, the clock, the random
// part of each signature and what hashes over them) is cleared; the rest must match.
std::string Comparable(pb::Transaction tx) {
  // The parameter is a copy, so clearing fields here leaves the caller's transaction whole; the
  // test later compares its txid and full bytes with what was posted.
  tx.clear_txid();
  tx.clear_nonce();
  tx.clear_timestamp();
  // Just the signature bytes go. The entries stay, so a differing number of signatures, or a
  // difference in another field of one, still fails the comparison.
  for (auto& s : *tx.mutable_initiator_signs()) s.clear_sign();
  for (auto& s : *tx.mutable_auth_require_signs()) s.clear_sign();
  // With the endorser paid, the inputs spend the fee transaction, whose ID has its own nonce.
  for (auto& in : *tx.mutable_tx_inputs()) in.clear_ref_txid();
  return tx.SerializeAsString();
}

// Keeps the node's order, so comparing two of these lists checks both how many endorser requests
// were made and their sequence.
std::vector<std::string> EndorserRequestNames(const FakeNode& node) {
  std::vector<std::string> names;
  for (const auto& r : node.EndorserRequests()) names.push_back(r.requestname());
  return names;
}

// A message's bytes with its maps in key order (plain serialization orders them at random).
std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    // The inner scope matters: the coded stream writes through a buffer and settles the string's
    // final length when it is destroyed, so `out` may be read only after the closing brace.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// The pre-executions' requests as sent, to the node or through the endorser (they hold no
// nonce or clock, so both drivers must send the same content).
std::vector<std::string> PreExecutions(const FakeNode& node) {
  // One list serves both modes: requests that reached the node directly come first, then those
  // unpacked from endorser calls.
  std::vector<std::string> sent;
  for (const auto& r : node.PreExecRequests()) sent.push_back(Deterministic(r));
  for (const auto& r : node.EndorserRequests()) {
    // A compliance check is built from an assembled transaction, whose nonce and signatures differ
    // from run to run, so its content cannot be compared byte for byte here.
    if (r.requestname() != "PreExecWithFee") continue;
    pb::PreExecWithSelectUTXORequest inner;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A
    // payload that does not decode fails the test while the list is still completed.
    EXPECT_TRUE(wire::FromMessageJson(r.requestdata(), &inner));
    // The chain name of the outer endorser request goes in front, so a difference in the envelope
    // shows up as well as one in the payload.
    sent.push_back(r.bcname() + " " + Deterministic(inner));
  }
  return sent;
}

// What one run leaves behind, filled the same way for both drivers: how it ended, and what the
// node recorded while it ran.
struct Outcome {
  // Set only for common::InternalFailure, whether thrown to the caller or handed to the callback
  // as an exception pointer.
  bool raised = false;
  InvokeResult result;
  std::vector<std::string> methods;
  std::vector<std::string> endorser_requests;
  std::vector<std::string> pre_executions;
  std::vector<pb::TxStatus> posted;
};

// Each case runs twice on the same client and account, first blocking and then asynchronous, and
// the blocking outcome is the expected value. Apart from the "posted" case, the table therefore
// states no results of its own.
TEST(InvokeAsync, AnswersAsTheBlockingDriver) {
  auto node = FakeNode::Start();
  ASSERT_TRUE(node);
  // The pool runs the offloaded assembly and signing. It is declared before the queue, so the
  // queue is destroyed first, while the pool its completions post to still exists.
  crypto::hdwallet::DerivePool pool(crypto::hdwallet::LaneKind::kScalar, /*workers=*/2);
  CallQueue queue;

  // `setup` is applied on top of the handlers that `run` has just put back, and the same options
  // go to both drivers.
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> setup;
    std::vector<RequestOption> options;
  };
  const std::vector<Case> cases = {
      {"posted", [](FakeNode&) {}, {}},
      {"not posted", [](FakeNode&) {}, {WithNotPost()}},
      {"post refused",
       [](FakeNode& n) {
         // The call itself succeeds and the refusal sits in the reply's header, so this exercises
         // the reading of the reply and not of the gRPC status.
         n.OnPostTx([](const pb::TxStatus&, pb::CommonReply* reply) {
           reply->mutable_header()->set_error(pb::TX_DUPLICATE_ERROR);
           return grpc::Status::OK;
         });
       },
       {}},
      {"post transport failure",
       [](FakeNode& n) {
         n.OnPostTx([](const pb::TxStatus&, pb::CommonReply*) {
           return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is restarting");
         });
       },
       {}},
      {"post reply without its header",
       [](FakeNode& n) {
         // The reply stays an empty message with no header set. Whichever way the blocking driver
         // ends on it, the asynchronous one must end the same way.
         n.OnPostTx([](const pb::TxStatus&, pb::CommonReply*) { return grpc::Status::OK; });
       },
       {}},
      {"contract refuses at pre-execution",
       [](FakeNode& n) {
         n.OnPreExecWithSelectUTXO([](const pb::PreExecWithSelectUTXORequest& req,
                                      pb::PreExecWithSelectUTXOResponse* resp) {
           *resp = FakeNode::DefaultPreExecReply(req);
           // Only the first response of an otherwise normal reply is changed, so the failure comes
           // from the contract's status while the call itself returns OK.
           resp->mutable_response()->mutable_responses(0)->set_status(500);
           resp->mutable_response()->mutable_responses(0)->set_message("goods exist");
           return grpc::Status::OK;
         });
       },
       {}},
      {"node down",
       [](FakeNode& n) {
         n.OnPreExecWithSelectUTXO(
             [](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
               return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
             });
       },
       {}},
      {"endorser refuses the compliance check",
       [](FakeNode& n) {
         // This handler takes over the endorser side as a whole, so it must answer the
         // pre-execution too, or the run would end before the compliance check. With compliance
         // off it is not called, and the case is an ordinary posted invocation.
         n.OnEndorserCall([](const pb::EndorserRequest& req, pb::EndorserResponse* resp) {
           if (req.requestname() == "ComplianceCheck") {
             return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not compliant");
           }
           // The pre-execution goes through, answered as a funded node would.
           pb::PreExecWithSelectUTXORequest inner;
           if (!wire::FromMessageJson(req.requestdata(), &inner)) {
             return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad payload");
           }
           resp->set_responsedata(*wire::ToMessageJson(FakeNode::FundedPreExecReply(inner)));
           return grpc::Status::OK;
         });
       },
       {}},
      {"invalid request", [](FakeNode&) {}, {WithContractInvokeAmount("-1"), WithFee("x")}},
  };

  for (const bool gm : {false, true}) {
    for (const bool compliance : {false, true}) {
      CommConfig cfg;
      cfg.Crypto = gm ? "gm" : "xchain";
      cfg.EndorseServiceHost = node->address();
      cfg.ComplianceCheck.IsNeedComplianceCheck = compliance;
      cfg.ComplianceCheck.IsNeedComplianceCheckFee = compliance;
      // New is given just the address, so the process-wide configuration has to be in place before
      // the client is made.
      ResetInstanceForTesting(cfg);
      auto client = XClient::New(node->address());
      ASSERT_TRUE(client) << client.error().text();
      auto mnemonic = crypto::NewAccountMnemonic(gm ? crypto::Suite::kGm : crypto::Suite::kXchain,
                                                 kEnglish);
      ASSERT_TRUE(mnemonic);
      // Both drivers use this one account, so the addresses and public keys in their transactions
      // agree and need no clearing in Comparable.
      auto account = RetrieveAccount(*mnemonic, kEnglish, (*client)->suite());
      ASSERT_TRUE(account) << account.error().text();

      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (gm ? ", gm" : ", P-256") +
                     (compliance ? ", compliance checks on" : ""));
        auto run = [&](bool async) {
          // Handlers stay on the node between runs, so each run first replaces those a previous
          // case may have left and only then applies its own setup.
          node->OnPreExecWithSelectUTXO(
              [](const pb::PreExecWithSelectUTXORequest& req,
                 pb::PreExecWithSelectUTXOResponse* resp) {
                *resp = FakeNode::FundedPreExecReply(req);
                return grpc::Status::OK;
              });
          node->OnPostTx(nullptr);
          node->OnEndorserCall(nullptr);
          c.setup(*node);
          // Comes right before the driver starts, so that the lists read afterwards hold this
          // run's calls alone.
          node->ClearCalls();
          Outcome out;
          if (!async) {
            try {
              out.result = (*client)->InvokeWasmContract(*account, "trovexacon", "createGoods",
                                                         {{"id", "7"}, {"desc", "apples"}},
                                                         c.options);
            } catch (const common::InternalFailure&) {
              out.raised = true;
            }
          } else {
            // The callback writes to `out` and `finished` by reference from another thread. That
            // holds because this frame does not return before the wait below has ended.
            std::promise<void> finished;
            (*client)->InvokeWasmContract(
                queue, [&pool](std::function<void()> task) { pool.Post(std::move(task)); },
                *account, "trovexacon", "createGoods", {{"id", "7"}, {"desc", "apples"}},
                [&](std::exception_ptr failure, InvokeResult result) {
                  if (failure) {
                    // The exception must not leave the callback: it would skip set_value below,
                    // and the waiting thread would never wake.
                    try {
                      std::rethrow_exception(failure);
                    } catch (const common::InternalFailure&) {
                      out.raised = true;
                    } catch (...) {
                    }
                  }
                  out.result = std::move(result);
                  // Must come last. Once the promise is set, the waiting thread may read `out` and
                  // return, which ends the life of both captured objects.
                  finished.set_value();
                },
                c.options);
            finished.get_future().get();
          }
          out.methods = node->Methods();
          out.endorser_requests = EndorserRequestNames(*node);
          out.pre_executions = PreExecutions(*node);
          out.posted = node->PostTxRequests();
          return out;
        };
        const Outcome blocking = run(false);
        const Outcome async = run(true);
        if (std::string_view(c.name) == "posted") {
          // The table's reference: the full round of calls.
          ASSERT_FALSE(blocking.methods.empty());
          EXPECT_EQ(blocking.methods.back(), "/pb.Xchain/PostTx");
          const std::vector<std::string> endorsed{"PreExecWithFee", "ComplianceCheck"};
          EXPECT_EQ(blocking.endorser_requests, compliance ? endorsed : std::vector<std::string>());
        }
        EXPECT_EQ(async.methods, blocking.methods);
        EXPECT_EQ(async.endorser_requests, blocking.endorser_requests);
        EXPECT_EQ(async.pre_executions, blocking.pre_executions);
        EXPECT_EQ(async.raised, blocking.raised);
        // ASSERT here and for the transaction below, since the code that follows dereferences the
        // asynchronous side after testing only the blocking one.
        ASSERT_EQ(async.result.error.has_value(), blocking.result.error.has_value());
        if (blocking.result.error) {
          EXPECT_EQ(async.result.error->text(), blocking.result.error->text());
        }
        ASSERT_EQ(async.result.tx.has_value(), blocking.result.tx.has_value());
        ASSERT_EQ(async.posted.size(), blocking.posted.size());
        // Cases refused before a transaction was completed have nothing more to compare. A failed
        // post does go on, because its result carries the transaction along with the error.
        if (!blocking.result.tx) continue;
        const pb::Transaction& tx = *async.result.tx->Tx;
        EXPECT_EQ(Comparable(tx), Comparable(*blocking.result.tx->Tx));
        EXPECT_EQ(async.result.tx->Bcname, blocking.result.tx->Bcname);
        EXPECT_EQ(async.result.tx->GasUsed, blocking.result.tx->GasUsed);
        ASSERT_EQ(async.result.tx->ContractResponse != nullptr,
                  blocking.result.tx->ContractResponse != nullptr);
        if (!compliance) {
          // Without an endorser's stand-in signature the whole transaction must verify.
          for (const auto& problem : CheckTransaction(tx)) ADD_FAILURE() << problem;
        }
        // Empty when the options forbid posting; a post the node refused is still recorded and
        // compared.
        if (!async.posted.empty()) {
          // What was posted is the transaction handed back, whole.
          EXPECT_EQ(async.posted.back().tx().SerializeAsString(), tx.SerializeAsString());
          EXPECT_EQ(async.posted.back().txid(), tx.txid());
        }
      }
    }
  }
  ResetInstanceForTesting(std::nullopt);
}

}  // namespace
}  // namespace chainclient
