#include "devchain/chain_server.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace devchain {
namespace {

// The generated services, with the untyped request of a method opened up: a call's message
// arrives as the bytes it came in, so that its size is known before it is parsed.
template <typename Generated>
class Methods final : public Generated {
 public:
  using grpc::Service::RequestAsyncUnary;
};
using NodeMethods = Methods<pb::Xchain::AsyncService>;
using EndorserMethods = Methods<pb::xendorser::AsyncService>;

// Calls of one method each queue keeps asked for; more arrivals wait inside gRPC until one
// is answered.
constexpr int kWaitingCallsPerMethod = 16;

// The helper threads of long calls: started when a call finds none free, up to `limit`; a
// call that finds all of them busy waits for the first to be free. Idle helpers sleep until
// the next long call, so a server that never sees one pays nothing for them.
class Helpers {
 public:
  explicit Helpers(int limit) : limit_(static_cast<std::size_t>(std::max(1, limit))) {}
  ~Helpers() { Stop(); }

  // False when there is no helper and none can be started: the caller does the work itself.
  bool Run(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (work_.size() >= idle_ && threads_.size() < limit_) {
      try {
        threads_.emplace_back([this] { Serve(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) return false;
      }
    }
    work_.push_back(std::move(work));
    wake_.notify_one();
    return true;
  }

  // After the last call has ended.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      --idle_;
      if (work_.empty()) return;
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A completion-queue tag: one call of one method, from waiting for a request to the end of
// its answer.
class Call {
 public:
  virtual ~Call() = default;
  virtual void Proceed(bool ok) = 0;
};

template <typename Service, typename Request, typename Reply>
struct Method {
  Service* service;
  int index;  // the method's place in its service, as gRPC numbers them
  std::function<grpc::Status(const Request&, Reply*)> answer;
  Helpers* helpers;
  // When set, answers instead of `answer`: fills in the reply and hands the status to the
  // callback, perhaps later and on another thread, which then finishes the call itself.
  std::function<void(const Request&, Reply*, std::function<void(const grpc::Status&)>)> later =
      nullptr;
};

// The place of the method `name` in the service of that full name.
int MethodIndex(const char* service, const char* name) {
  return google::protobuf::DescriptorPool::generated_pool()
      ->FindServiceByName(service)
      ->FindMethodByName(name)
      ->index();
}

template <typename Service, typename Request, typename Reply>
class UnaryCall final : public Call {
 public:
  using M = Method<Service, Request, Reply>;
  static void Await(const M* method, grpc::ServerCompletionQueue* cq) { new UnaryCall(method, cq); }

  void Proceed(bool ok) override {
    // Not ok while waiting: the server is stopping. After the answer: the call is over.
    if (!ok || answered_) {
      delete this;
      return;
    }
    Await(method_, cq_);  // the next call of this method on this queue
    answered_ = true;
    if (payload_.Length() > kLongCallBytes && method_->helpers->Run([this] { Answer(); })) return;
    Answer();
  }

 private:
  UnaryCall(const M* method, grpc::ServerCompletionQueue* cq)
      : method_(method), cq_(cq), responder_(&ctx_) {
    method->service->RequestAsyncUnary(method->index, &ctx_, &payload_, &responder_, cq, cq, this);
  }

  void Answer() {
    Request request;
    // The same parse, and the same refusal of a message that does not parse, as gRPC's own
    // typed requests.
    if (!grpc::SerializationTraits<Request>::Deserialize(&payload_, &request).ok()) {
      responder_.Finish(reply_, grpc::Status(grpc::StatusCode::INTERNAL, "Unable to parse request"),
                        this);
      return;
    }
    if (method_->later) {
      // The call lives until its Finish tag comes back, so the reply stays where it is. An
      // answer given later (a post's, after the store's sync) is finished on the thread that
      // gives it: gRPC takes a call's ops from any thread, and that thread (the store's writer)
      // is awake already, where handing the answer to the call's own queue thread would wake
      // that thread, and first gRPC's timer thread that delivers an alarm to it.
      method_->later(request, &reply_,
                     [this](const grpc::Status& status) { responder_.Finish(reply_, status, this); });
      return;
    }
    responder_.Finish(reply_, method_->answer(request, &reply_), this);
  }

  const M* method_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  grpc::ByteBuffer payload_;
  Reply reply_;
  grpc::ServerAsyncResponseWriter<Reply> responder_;
  bool answered_ = false;
};

}  // namespace

struct ChainServer::Parts {
  explicit Parts(int threads) : helpers(threads) {}
  std::unique_ptr<grpc::Service> service;
  // Type-erased method tables; each starts its waiting calls on a queue.
  std::vector<std::function<void(grpc::ServerCompletionQueue*)>> await;
  std::shared_ptr<void> methods;  // keeps the tables the waiting calls point to
  std::unique_ptr<grpc::Server> server;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::vector<std::thread> threads;
  Helpers helpers;
};

namespace {

template <typename Service, typename Request, typename Reply>
std::function<void(grpc::ServerCompletionQueue*)> Awaiting(
    const Method<Service, Request, Reply>* m) {
  return [m](grpc::ServerCompletionQueue* cq) {
    for (int i = 0; i < kWaitingCallsPerMethod; ++i)
      UnaryCall<Service, Request, Reply>::Await(m, cq);
  };
}

// Builds and starts a server for `parts->service` with the settings' threads.
bool Start(ChainServer::Parts& parts, const ServerSettings& settings, int* port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(settings.address, settings.credentials, port);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  // The service pings a connection whose calls go unanswered for a while; those pings are
  // welcome here and must not count as abuse.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  // Nothing here reads channelz, which counts and timestamps every call.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  builder.RegisterService(parts.service.get());
  const int threads = std::max(1, settings.threads);
  for (int i = 0; i < threads; ++i) parts.queues.push_back(builder.AddCompletionQueue());
  parts.server = builder.BuildAndStart();
  if (!parts.server || *port == 0) return false;
  for (auto& q : parts.queues) {
    for (auto& await : parts.await) await(q.get());
    parts.threads.emplace_back([cq = q.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
    });
  }
  return true;
}

}  // namespace

ChainServer::ChainServer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

using LaterPost = std::function<void(const pb::TxStatus&, pb::CommonReply*,
                                     std::function<void(const grpc::Status&)>)>;

std::unique_ptr<ChainServer> ChainServer::Serve(XchainService& node,
                                                const ServerSettings& settings) {
  return ServeNode(NodeAnswers{
                       [&node](const auto& q, auto* r) { return node.AnswerPreExec(q, r); },
                       [&node](const auto& q, auto* r) { return node.AnswerSelectUtxo(q, r); },
                       [&node](const auto& q, auto* r) { return node.AnswerPostTx(q, r); },
                   },
                   [&node](const auto& q, auto* r, auto done) {
                     node.AnswerPostTx(q, r, std::move(done));
                   },
                   settings);
}

std::unique_ptr<ChainServer> ChainServer::Serve(NodeAnswers answers,
                                                const ServerSettings& settings) {
  return ServeNode(std::move(answers), nullptr, settings);
}

std::unique_ptr<ChainServer> ChainServer::ServeNode(NodeAnswers answers, LaterPost later_post,
                                                    const ServerSettings& settings) {
  auto parts = std::make_unique<Parts>(settings.threads);
  auto* service = new NodeMethods;
  parts->service.reset(service);
  using PreExec =
      Method<NodeMethods, pb::PreExecWithSelectUTXORequest, pb::PreExecWithSelectUTXOResponse>;
  using Select = Method<NodeMethods, pb::UtxoInput, pb::UtxoOutput>;
  using Post = Method<NodeMethods, pb::TxStatus, pb::CommonReply>;
  using PlainPreExec = Method<NodeMethods, pb::InvokeRPCRequest, pb::InvokeRPCResponse>;
  struct Tables {
    PreExec pre;
    Select select;
    Post post;
    PlainPreExec plain_pre;
  };
  const auto index = [](const char* name) {
    return MethodIndex(pb::Xchain::service_full_name(), name);
  };
  Helpers* helpers = &parts->helpers;
  auto tables = std::make_shared<Tables>(Tables{
      {service, index("PreExecWithSelectUTXO"), std::move(answers.pre_exec), helpers, nullptr},
      {service, index("SelectUTXO"), std::move(answers.select_utxo), helpers, nullptr},
      {service, index("PostTx"), std::move(answers.post_tx), helpers, std::move(later_post)},
      // Not served here, as by a service that does not implement it.
      {service, index("PreExec"),
       [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); },
       helpers, nullptr},
  });
  parts->await = {Awaiting(&tables->pre), Awaiting(&tables->select), Awaiting(&tables->post),
                  Awaiting(&tables->plain_pre)};
  parts->methods = tables;
  std::unique_ptr<ChainServer> server(new ChainServer(std::move(parts)));
  if (!Start(*server->parts_, settings, &server->port_)) return nullptr;
  return server;
}

std::unique_ptr<ChainServer> ChainServer::Serve(EndorserService& endorser,
                                                const ServerSettings& settings) {
  auto parts = std::make_unique<Parts>(settings.threads);
  auto* service = new EndorserMethods;
  parts->service.reset(service);
  using Call_ = Method<EndorserMethods, pb::EndorserRequest, pb::EndorserResponse>;
  auto table = std::make_shared<Call_>(
      Call_{service, MethodIndex(pb::xendorser::service_full_name(), "EndorserCall"),
            [&endorser](const auto& q, auto* r) { return endorser.AnswerEndorserCall(q, r); },
            &parts->helpers, nullptr});
  parts->await = {Awaiting(table.get())};
  parts->methods = table;
  std::unique_ptr<ChainServer> server(new ChainServer(std::move(parts)));
  if (!Start(*server->parts_, settings, &server->port_)) return nullptr;
  return server;
}

void ChainServer::Stop(std::chrono::system_clock::time_point deadline) {
  if (stopped_) return;
  stopped_ = true;
  // Waits for the calls in flight, those on helpers included: a call ends when its answer's
  // last tag has been taken from its queue, and the queue threads run until after this.
  if (parts_->server) parts_->server->Shutdown(deadline);
  // The queues end after the server: the calls' last tags still arrive on them.
  for (auto& q : parts_->queues) q->Shutdown();
  for (auto& t : parts_->threads) t.join();
  // Left in the queues when no thread ran them (a server that failed to start).
  for (auto& q : parts_->queues) {
    void* tag = nullptr;
    bool ok = false;
    while (parts_->threads.empty() && q->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(false);
  }
  parts_->helpers.Stop();
}

ChainServer::~ChainServer() { Stop(std::chrono::system_clock::now()); }

int DefaultServerThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::clamp(CPU_COUNT(&set), 1, 16);
}

}  // namespace devchain
