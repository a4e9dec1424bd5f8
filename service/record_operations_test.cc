// The record operations as coroutines on an event loop, against the in-process fake node:
// a loop that runs until it has no work left goes on until the calls in flight are answered
// (the graceful stop of a loop relies on it), and a call that completes after its awaiting side
// was cancelled and its loop destroyed is dropped without touching either.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chainclient/config/config.h"
#include "chainclient/testing/fake_node.h"
#include "common/internal_failure.h"
#include "crypto/crypto_client.h"
#include "service/http/testing_off_loop_runner.h"
#include "service/record_operations.h"

namespace service {
namespace {

using chainclient::fake::FakeNode;

constexpr int kChinese = crypto::kLanguageSimplifiedChinese;

// Holds the node's calls of one method until opened, and tells how many have arrived.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void WaitForArrivals(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

class RecordOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chainclient::ResetInstanceForTesting(chainclient::CommConfig{});
    node_ = FakeNode::Start();
    ASSERT_TRUE(node_);
    node_->OnPreExecWithSelectUTXO(
        [this](const pb::PreExecWithSelectUTXORequest& req,
               pb::PreExecWithSelectUTXOResponse* resp) {
          if (hold_pre_exec_) pre_exec_gate_.Arrive();
          *resp = FakeNode::FundedPreExecReply(req);
          return grpc::Status::OK;
        });
    node_->OnPostTx([this](const pb::TxStatus&, pb::CommonReply* reply) {
      post_gate_.Arrive();
      reply->mutable_header()->set_error(pb::SUCCESS);
      return grpc::Status::OK;
    });
    Settings settings;
    settings.node = node_->address();
    settings.query_mnemonic = *crypto::NewAccountMnemonic(crypto::Suite::kXchain, kChinese);
    ops_ = std::make_unique<ChainRecordOperations>(std::move(settings));
    writer_ = *crypto::NewAccountMnemonic(crypto::Suite::kXchain, kChinese);
  }
  void TearDown() override {
    // Whatever a test left held is let go before the node and the operations go.
    pre_exec_gate_.Open();
    post_gate_.Open();
    node_.reset();
    chainclient::ResetInstanceForTesting(std::nullopt);
  }

  std::unique_ptr<FakeNode> node_;
  std::unique_ptr<ChainRecordOperations> ops_;
  std::string writer_;
  std::atomic<bool> hold_pre_exec_{false};
  Gate pre_exec_gate_;
  Gate post_gate_;
};

struct Ended {
  std::exception_ptr failure;
  std::string reply;
  bool done = false;
};

// Writes and queries in flight keep their loop's run() going until the node answers, so a
// loop that stops by running out of work ends only after every reply is made.
TEST_F(RecordOperationsTest, ALoopRunsUntilTheCallsInFlightAreAnswered) {
  boost::asio::io_context loop;
  std::vector<Ended> ended(6);
  // The fields' storage outlives the operations, as a request's form does.
  const std::string id = "g1", desc = "apples", contract_account = "XC1234567890123456@xuper";
  for (size_t i = 0; i < ended.size(); ++i) {
    auto operation = i % 2 == 0 ? ops_->queryRecords(id)
                                : ops_->addRecords(id, desc, writer_, contract_account);
    boost::asio::co_spawn(loop, std::move(operation),
                          [&ended, i](std::exception_ptr failure, std::string reply) {
                            ended[i] = {failure, std::move(reply), true};
                          });
  }
  std::thread runner([&] { loop.run(); });
  // Every write has reached its post, where the node holds it; the queries have their answers.
  post_gate_.WaitForArrivals(3);
  EXPECT_FALSE(loop.stopped()) << "the loop ran out of work with calls in flight";
  post_gate_.Open();
  runner.join();
  for (size_t i = 0; i < ended.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ended[i].done);
    EXPECT_FALSE(ended[i].failure);
    if (i % 2 == 0) {
      EXPECT_EQ(ended[i].reply, "data:ok");
    } else {
      EXPECT_EQ(ended[i].reply.rfind("data:ok TxID:", 0), 0u) << ended[i].reply;
    }
  }
  EXPECT_EQ(node_->PostTxRequests().size(), 3u);
  EXPECT_EQ(ops_->queryAccountDerivations(), 1);
}

// The first requests with fields find the client configuration not yet loaded: it is loaded
// once, off the loop, and every request that arrived meanwhile resumes on its loop.
TEST_F(RecordOperationsTest, FirstRequestsWaitForOneConfigurationLoad) {
  chainclient::ResetInstanceForTesting(std::nullopt);
  boost::asio::io_context loop;
  int resumed = 0;
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(loop, ops_->prepareFields(), [&](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      EXPECT_NE(chainclient::LoadedInstance(), nullptr);
      ++resumed;
    });
  }
  loop.run();
  EXPECT_EQ(resumed, 4);
  // Once loaded, the configuration is there without a wait.
  boost::asio::io_context next;
  boost::asio::co_spawn(next, ops_->prepareFields(), [&](std::exception_ptr) { ++resumed; });
  next.poll();
  EXPECT_EQ(resumed, 5);
}

// Queries from two loops held at the node and let go together: their completions are read
// in one wake-up of the call queue where they can, and each outcome resumes its own
// coroutine on its own loop's thread.
TEST_F(RecordOperationsTest, CompletionsReadTogetherEachReachTheirOwnLoop) {
  hold_pre_exec_ = true;
  constexpr int kPerLoop = 3;
  boost::asio::io_context loops[2];
  struct Resumed {
    std::string reply;
    std::thread::id on;
  };
  std::vector<Resumed> resumed(2 * kPerLoop);
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < kPerLoop; ++i) {
      boost::asio::co_spawn(loops[l], ops_->queryRecords("g1"),
                            [&, n = l * kPerLoop + i](std::exception_ptr failure, std::string r) {
                              EXPECT_FALSE(failure);
                              resumed[n] = {std::move(r), std::this_thread::get_id()};
                            });
    }
  }
  std::thread runners[2] = {std::thread([&] { loops[0].run(); }),
                            std::thread([&] { loops[1].run(); })};
  const std::thread::id ids[2] = {runners[0].get_id(), runners[1].get_id()};
  pre_exec_gate_.WaitForArrivals(2 * kPerLoop);
  pre_exec_gate_.Open();
  for (auto& r : runners) r.join();
  for (int n = 0; n < 2 * kPerLoop; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(resumed[n].reply, "data:ok");
    EXPECT_EQ(resumed[n].on, ids[n / kPerLoop]);
  }
}

// The awaiting side is cancelled while the node holds the call, then its loop and the fields'
// storage are destroyed; the call's late completion must find nothing of them (the sanitizer
// build catches a use after free), and the operations still serve afterwards.
TEST_F(RecordOperationsTest, ACallThatCompletesAfterItsAwaiterWentAwayIsDropped) {
  struct Step {
    const char* name;
    bool write;
    bool large;  // a value large enough for the operation's passes to run off the loop
  };
  for (const Step step : {Step{"query held at pre-execution", false, false},
                          Step{"large query held at pre-execution", false, true},
                          Step{"write held at its post", true, false},
                          Step{"large write held at its post", true, true}}) {
    SCOPED_TRACE(step.name);
    hold_pre_exec_ = !step.write;
    const size_t posts_before = node_->PostTxRequests().size();
    // The first step of each kind leaves its gate open.
    Gate fresh;
    Gate& gate = step.large ? fresh : step.write ? post_gate_ : pre_exec_gate_;
    if (step.large && step.write) {
      node_->OnPreExecWithSelectUTXO(
          [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
            *resp = FakeNode::FundedPreExecReply(req);
            return grpc::Status::OK;
          });
      node_->OnPostTx([&fresh](const pb::TxStatus&, pb::CommonReply* reply) {
        fresh.Arrive();
        reply->mutable_header()->set_error(pb::SUCCESS);
        return grpc::Status::OK;
      });
    } else if (step.large) {
      node_->OnPreExecWithSelectUTXO([&fresh](const pb::PreExecWithSelectUTXORequest& req,
                                              pb::PreExecWithSelectUTXOResponse* resp) {
        if (req.request().requests(0).args().at("id").size() > kOffLoopBytes) fresh.Arrive();
        *resp = FakeNode::FundedPreExecReply(req);
        return grpc::Status::OK;
      });
    }
    std::optional<testing::TestOffLoopRunner> runner;
    if (step.large) runner.emplace();
    std::optional<Ended> ended;
    {
      auto loop = std::make_unique<boost::asio::io_context>();
      // A large query has a large id, a large write a large description.
      const std::string large(kOffLoopBytes * 2, 'g');
      const std::string id = step.large && !step.write ? large : "g2";
      const std::string desc = step.large && step.write ? large : "pears";
      auto fields = std::make_unique<std::vector<std::string>>(
          std::vector<std::string>{id, desc, writer_, "XC1234567890123456"});
      boost::asio::cancellation_signal cancel;
      auto operation = step.write
                           ? ops_->addRecords((*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3])
                           : ops_->queryRecords((*fields)[0]);
      boost::asio::co_spawn(*loop, std::move(operation),
                            boost::asio::bind_cancellation_slot(
                                cancel.slot(), [&](std::exception_ptr failure, std::string reply) {
                                  ended = Ended{failure, std::move(reply), true};
                                }));
      std::thread runner([&] { loop->run(); });
      gate.WaitForArrivals(1);
      boost::asio::post(*loop, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
      runner.join();
      ASSERT_TRUE(ended);
      ASSERT_TRUE(ended->failure);
      try {
        std::rethrow_exception(ended->failure);
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
      }
      fields.reset();
      loop.reset();
    }
    // The call goes on and completes into nothing.
    gate.Open();
    runner.reset();
    // The next call (on a new loop) is answered; the write's post was made all the same.
    boost::asio::io_context next;
    std::string reply;
    boost::asio::co_spawn(next, ops_->queryRecords("g3"),
                          [&](std::exception_ptr failure, std::string r) {
                            EXPECT_FALSE(failure);
                            reply = std::move(r);
                          });
    next.run();
    EXPECT_EQ(reply, "data:ok");
    if (step.write) {
      EXPECT_EQ(node_->PostTxRequests().size() - posts_before, 1u);
    }
  }
}


// A query of a large id runs its passes (the id's copy, the call, reading the reply and making
// its text) as tasks of the off-loop runner. Its replies, the contract's answer and an error
// that quotes the id, read as those of a small id do.
TEST_F(RecordOperationsTest, AQueryOfALargeIdAnswersAsASmallOneDoes) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::FundedPreExecReply(req);
        const std::string& id = req.request().requests(0).args().at("id");
        auto* answer = resp->mutable_response()->mutable_responses(0);
        if (id.ends_with("!")) {
          answer->set_status(404);
          answer->set_message("no record " + id);
        } else {
          answer->set_body("record " + id);
        }
        return grpc::Status::OK;
      });
  testing::TestOffLoopRunner runner;
  auto query = [&](const std::string& id) {
    boost::asio::io_context loop;
    std::string reply;
    boost::asio::co_spawn(loop, ops_->queryRecords(id),
                          [&](std::exception_ptr failure, std::string r) {
                            EXPECT_FALSE(failure);
                            reply = std::move(r);
                          });
    loop.run();
    return reply;
  };
  const std::string large(kOffLoopBytes * 2, 'y');
  for (const std::string suffix : {"", "!"}) {
    SCOPED_TRACE(suffix.empty() ? "answered" : "refused");
    std::string expected = query("g1" + suffix);
    const size_t at = expected.find("g1");
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, 2, large);
    const size_t tasks_before = runner.ran();
    const std::string reply = query(large + suffix);
    EXPECT_TRUE(reply == expected) << reply.substr(0, 120);
    EXPECT_GT(runner.ran(), tasks_before) << "the large query ran on its loop";
  }
}


// A write of a large description takes the same path off the loop; the description reaches
// the node whole, the transaction is posted, and the reply reads as a small write's.
TEST_F(RecordOperationsTest, AWriteOfALargeDescriptionReachesTheNodeWhole) {
  post_gate_.Open();
  std::mutex mu;
  std::string seen;
  node_->OnPreExecWithSelectUTXO([&](const pb::PreExecWithSelectUTXORequest& req,
                                     pb::PreExecWithSelectUTXOResponse* resp) {
    std::lock_guard lock(mu);
    seen = req.request().requests(0).args().at("desc");
    *resp = FakeNode::FundedPreExecReply(req);
    return grpc::Status::OK;
  });
  testing::TestOffLoopRunner runner;
  auto write = [&](const std::string& desc) {
    boost::asio::io_context loop;
    std::string reply;
    boost::asio::co_spawn(loop, ops_->addRecords("g1", desc, writer_, "XC1234567890123456"),
                          [&](std::exception_ptr failure, std::string r) {
                            EXPECT_FALSE(failure);
                            reply = std::move(r);
                          });
    loop.run();
    return reply;
  };
  const std::string small = write("pears");
  const size_t tasks_before = runner.ran();
  const std::string large(kOffLoopBytes * 2, 'd');
  const std::string reply = write(large);
  EXPECT_GT(runner.ran(), tasks_before) << "the large write ran on its loop";
  // "data:ok TxID:<64 hex digits>" both.
  ASSERT_EQ(reply.size(), small.size()) << reply.substr(0, 120);
  EXPECT_EQ(reply.substr(0, 13), small.substr(0, 13));
  EXPECT_EQ(node_->PostTxRequests().size(), 2u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen == large) << "the node saw " << seen.size() << " bytes";
}


// A node reply without its contract response is an internal failure, raised out of the
// operation for the recovery layer to answer: from the path off the loop as from the loop.
TEST_F(RecordOperationsTest, AReplyWithoutItsContractResponseIsRaisedForALargeIdToo) {
  node_->OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::FundedPreExecReply(req);
        resp->mutable_response()->clear_responses();
        return grpc::Status::OK;
      });
  testing::TestOffLoopRunner runner;
  for (const std::string& id : {std::string("g1"), std::string(kOffLoopBytes * 2, 'y')}) {
    SCOPED_TRACE(id.size());
    boost::asio::io_context loop;
    std::exception_ptr failure;
    boost::asio::co_spawn(loop, ops_->queryRecords(id),
                          [&](std::exception_ptr f, std::string) { failure = f; });
    loop.run();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), common::InternalFailure);
  }
}

}  // namespace
}  // namespace service
