#include "devchain/chain_server.h"

#include <grpcpp/server_builder.h>
#include <sched.h>

#include <algorithm>
#include <functional>

#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace devchain {
namespace {

using NodeMethods = pb::Xchain::AsyncService;
using EndorserMethods = pb::xendorser::AsyncService;

// Calls of one method each queue keeps asked for; more arrivals wait inside gRPC until one
// is answered.
constexpr int kWaitingCallsPerMethod = 16;

// A completion-queue tag: one call of one method, from waiting for a request to the end of
// its answer.
class Call {
 public:
  virtual ~Call() = default;
  virtual void Proceed(bool ok) = 0;
};

template <typename Service, typename Request, typename Reply>
struct Method {
  using Request_ = void (Service::*)(grpc::ServerContext*, Request*,
                                     grpc::ServerAsyncResponseWriter<Reply>*,
                                     grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);
  Service* service;
  Request_ request;
  std::function<grpc::Status(const Request&, Reply*)> answer;
};

template <typename Service, typename Request, typename Reply>
class UnaryCall final : public Call {
 public:
  using M = Method<Service, Request, Reply>;
  static void Await(const M* method, grpc::ServerCompletionQueue* cq) {
    new UnaryCall(method, cq);
  }

  void Proceed(bool ok) override {
    // Not ok while waiting: the server is stopping. After the answer: the call is over.
    if (!ok || answered_) {
      delete this;
      return;
    }
    Await(method_, cq_);  // the next call of this method on this queue
    answered_ = true;
    const grpc::Status status = method_->answer(request_, &reply_);
    responder_.Finish(reply_, status, this);
  }

 private:
  UnaryCall(const M* method, grpc::ServerCompletionQueue* cq)
      : method_(method), cq_(cq), responder_(&ctx_) {
    (method->service->*method->request)(&ctx_, &request_, &responder_, cq, cq, this);
  }

  const M* method_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  Request request_;
  Reply reply_;
  grpc::ServerAsyncResponseWriter<Reply> responder_;
  bool answered_ = false;
};

}  // namespace

struct ChainServer::Parts {
  std::unique_ptr<grpc::Service> service;
  // Type-erased method tables; each starts its waiting calls on a queue.
  std::vector<std::function<void(grpc::ServerCompletionQueue*)>> await;
  std::shared_ptr<void> methods;  // keeps the tables the waiting calls point to
  std::unique_ptr<grpc::Server> server;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::vector<std::thread> threads;
};

namespace {

template <typename Service, typename Request, typename Reply>
std::function<void(grpc::ServerCompletionQueue*)> Awaiting(
    const Method<Service, Request, Reply>* m) {
  return [m](grpc::ServerCompletionQueue* cq) {
    for (int i = 0; i < kWaitingCallsPerMethod; ++i) UnaryCall<Service, Request, Reply>::Await(m, cq);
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

std::unique_ptr<ChainServer> ChainServer::Serve(XchainService& node,
                                                const ServerSettings& settings) {
  auto parts = std::make_unique<Parts>();
  auto* service = new NodeMethods;
  parts->service.reset(service);
  using PreExec = Method<NodeMethods, pb::PreExecWithSelectUTXORequest,
                         pb::PreExecWithSelectUTXOResponse>;
  using Select = Method<NodeMethods, pb::UtxoInput, pb::UtxoOutput>;
  using Post = Method<NodeMethods, pb::TxStatus, pb::CommonReply>;
  using PlainPreExec = Method<NodeMethods, pb::InvokeRPCRequest, pb::InvokeRPCResponse>;
  struct Tables {
    PreExec pre;
    Select select;
    Post post;
    PlainPreExec plain_pre;
  };
  auto tables = std::make_shared<Tables>(Tables{
      {service, &NodeMethods::RequestPreExecWithSelectUTXO,
       [&node](const auto& q, auto* r) { return node.AnswerPreExec(q, r); }},
      {service, &NodeMethods::RequestSelectUTXO,
       [&node](const auto& q, auto* r) { return node.AnswerSelectUtxo(q, r); }},
      {service, &NodeMethods::RequestPostTx,
       [&node](const auto& q, auto* r) { return node.AnswerPostTx(q, r); }},
      // Not served here, as by a service that does not implement it.
      {service, &NodeMethods::RequestPreExec,
       [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }},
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
  auto parts = std::make_unique<Parts>();
  auto* service = new EndorserMethods;
  parts->service.reset(service);
  using Call_ = Method<EndorserMethods, pb::EndorserRequest, pb::EndorserResponse>;
  auto table = std::make_shared<Call_>(Call_{
      service, &EndorserMethods::RequestEndorserCall,
      [&endorser](const auto& q, auto* r) { return endorser.AnswerEndorserCall(q, r); }});
  parts->await = {Awaiting(table.get())};
  parts->methods = table;
  std::unique_ptr<ChainServer> server(new ChainServer(std::move(parts)));
  if (!Start(*server->parts_, settings, &server->port_)) return nullptr;
  return server;
}

void ChainServer::Stop(std::chrono::system_clock::time_point deadline) {
  if (stopped_) return;
  stopped_ = true;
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
}

ChainServer::~ChainServer() { Stop(std::chrono::system_clock::now()); }

int DefaultServerThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::clamp(CPU_COUNT(&set), 1, 16);
}

}  // namespace devchain
