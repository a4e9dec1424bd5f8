// The client's calls answer exactly as the generated stub's blocking call does, whatever the
// peer sends: a reply, an error status, no message at all, or a message that does not parse.
// The peer here is a generic server that sends raw bytes, which no typed handler can.
#include "chainclient/connection/calls.h"

#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chainclient {
namespace {

enum class Answer { kReply, kError, kNoMessage, kUnparsable };

// Answers every call as `answer` says, from one thread on one completion queue.
class RawPeer {
 public:
  RawPeer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&service_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    thread_ = std::thread([this] { Serve(); });
  }
  // The queue is shut down by the serving thread once it has stopped asking for calls: gRPC
  // aborts the process when a call is requested on a queue already shut down, and the thread
  // may be between one call's end and the next request when the server stops.
  ~RawPeer() {
    server_->Shutdown();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::atomic<Answer> answer{Answer::kReply};
  // How long the peer waits before it answers a call.
  std::atomic<int> delay_ms{0};

 private:
  // Waits for `tag`; false once the queue is shut down or the step failed.
  bool Await(void* tag) {
    void* got = nullptr;
    bool ok = false;
    if (!cq_->Next(&got, &ok)) return false;
    EXPECT_EQ(got, tag);
    return ok;
  }

  void Serve() {
    while (true) {
      grpc::GenericServerContext ctx;
      grpc::GenericServerAsyncReaderWriter stream(&ctx);
      int step = 0;
      service_.RequestCall(&ctx, &stream, cq_.get(), cq_.get(), &step);
      if (!Await(&step)) break;
      grpc::ByteBuffer request;
      stream.Read(&request, &step);
      Await(&step);
      grpc::Status ok = grpc::Status::OK;
      if (int d = delay_ms.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      switch (answer.load()) {
        case Answer::kReply: {
          pb::PreExecWithSelectUTXOResponse reply;
          reply.set_bcname("xuper");
          reply.mutable_response()->set_gas_used(7);
          std::string bytes = reply.SerializeAsString();
          grpc::Slice slice(bytes);
          stream.WriteAndFinish(grpc::ByteBuffer(&slice, 1), grpc::WriteOptions(), ok, &step);
          break;
        }
        case Answer::kError:
          stream.Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such record"), &step);
          break;
        case Answer::kNoMessage:
          stream.Finish(ok, &step);
          break;
        case Answer::kUnparsable: {
          grpc::Slice slice(std::string("\xff\xff\xff", 3));
          stream.WriteAndFinish(grpc::ByteBuffer(&slice, 1), grpc::WriteOptions(), ok, &step);
          break;
        }
      }
      Await(&step);
    }
    // A request after the server's shutdown comes back not ok at once, so the loop ends
    // here; no request is made on the queue after this.
    cq_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
    }
  }

  int port_ = 0;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
};

struct Outcome {
  grpc::StatusCode code;
  std::string message;
  std::string reply;  // the reply's bytes as the caller's message holds them
};

template <class Call>
Outcome Ask(Call call) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::PreExecWithSelectUTXORequest request;
  request.set_bcname("xuper");
  pb::PreExecWithSelectUTXOResponse reply;
  grpc::Status st = call(&ctx, request, &reply);
  return {st.error_code(), st.error_message(), reply.SerializeAsString()};
}

TEST(NodeCallsTest, AnswerAsTheStubsBlockingCall) {
  RawPeer peer;
  auto channel = grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials());
  auto stub = pb::Xchain::NewStub(channel);
  NodeCalls calls(channel);
  const struct {
    Answer answer;
    grpc::StatusCode code;
  } cases[] = {
      {Answer::kReply, grpc::StatusCode::OK},
      {Answer::kError, grpc::StatusCode::NOT_FOUND},
      {Answer::kNoMessage, grpc::StatusCode::UNIMPLEMENTED},
      {Answer::kUnparsable, grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    peer.answer = c.answer;
    Outcome ours = Ask([&](auto* ctx, const auto& req, auto* reply) {
      return calls.PreExecWithSelectUTXO(ctx, req, reply);
    });
    Outcome stubs = Ask([&](auto* ctx, const auto& req, auto* reply) {
      return stub->PreExecWithSelectUTXO(ctx, req, reply);
    });
    EXPECT_EQ(ours.code, c.code);
    EXPECT_EQ(ours.code, stubs.code);
    EXPECT_EQ(ours.message, stubs.message);
    EXPECT_EQ(ours.reply, stubs.reply);
  }
}

// Each thread waits on a queue of its own, kept across its calls and closed when it ends.
TEST(NodeCallsTest, ManyThreadsManyCalls) {
  RawPeer peer;
  NodeCalls calls(grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials()));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Outcome o = Ask([&](auto* ctx, const auto& req, auto* reply) {
          return calls.PreExecWithSelectUTXO(ctx, req, reply);
        });
        if (o.code == grpc::StatusCode::OK && !o.reply.empty()) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 20);
}

// The asynchronous form starts on the caller's thread and completes on the queue's thread
// with the blocking stub's codes, texts and reply, whatever the peer sends.
TEST(NodeCallsTest, AsynchronousCallsAnswerAsTheStubsBlockingCall) {
  RawPeer peer;
  auto channel = grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials());
  auto stub = pb::Xchain::NewStub(channel);
  NodeCalls calls(channel);
  CallQueue queue;
  for (Answer answer : {Answer::kReply, Answer::kError, Answer::kNoMessage, Answer::kUnparsable}) {
    SCOPED_TRACE(static_cast<int>(answer));
    peer.answer = answer;
    pb::PreExecWithSelectUTXORequest request;
    request.set_bcname("xuper");
    std::promise<std::pair<Outcome, bool>> got;
    calls.PreExecWithSelectUTXO(queue, request,
                                [&](grpc::Status st, pb::PreExecWithSelectUTXOResponse& reply) {
                                  got.set_value({{st.error_code(), st.error_message(),
                                                  reply.SerializeAsString()},
                                                 queue.OnQueueThread()});
                                });
    auto [ours, on_queue] = got.get_future().get();
    Outcome stubs = Ask([&](auto* ctx, const auto& req, auto* reply) {
      return stub->PreExecWithSelectUTXO(ctx, req, reply);
    });
    EXPECT_TRUE(on_queue);
    EXPECT_EQ(ours.code, stubs.code);
    EXPECT_EQ(ours.message, stubs.message);
    EXPECT_EQ(ours.reply, stubs.reply);
  }
}

// A call whose caller is gone when it completes (a connection closed while its node call was
// in flight) still completes, finds its caller gone, and leaves nothing behind.
TEST(NodeCallsTest, CompletionAfterTheCallerIsGone) {
  RawPeer peer;
  peer.delay_ms = 200;
  NodeCalls calls(grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials()));
  CallQueue queue;
  struct Caller {
    std::string state = "waiting";
  };
  auto caller = std::make_shared<Caller>();
  std::promise<bool> found_caller;
  pb::PreExecWithSelectUTXORequest request;
  calls.PreExecWithSelectUTXO(
      queue, request,
      [weak = std::weak_ptr<Caller>(caller), &found_caller](grpc::Status st,
                                                            pb::PreExecWithSelectUTXOResponse&) {
        EXPECT_TRUE(st.ok()) << st.error_message();
        auto alive = weak.lock();
        if (alive) alive->state = "answered";
        found_caller.set_value(alive != nullptr);
      });
  caller.reset();
  EXPECT_FALSE(found_caller.get_future().get());
}

// A queue that goes away with calls in flight first runs their completions.
TEST(NodeCallsTest, QueueEndsAfterTheCallsInFlight) {
  RawPeer peer;
  peer.delay_ms = 50;
  NodeCalls calls(grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials()));
  std::atomic<int> completed{0};
  {
    CallQueue queue;
    for (int i = 0; i < 4; ++i) {
      pb::UtxoInput in;
      calls.SelectUTXO(queue, in, [&](grpc::Status, pb::UtxoOutput&) { ++completed; });
    }
  }
  EXPECT_EQ(completed.load(), 4);
}

}  // namespace
}  // namespace chainclient
