#include "chainclient/connection/calls.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_unary_call.h>

#include <climits>
#include <utility>

namespace chainclient {

namespace {

// A reply as the call's reader fills it: whether a message arrived and parsed.
template <class Reply>
struct Received {
  Reply* message;
  bool parsed = false;
};

}  // namespace
}  // namespace chainclient

// The reader parses into Received; it tells the call apart from one that ended without a
// message (or with one that does not parse), which the blocking call reports as unimplemented.
template <class Reply>
class grpc::SerializationTraits<chainclient::Received<Reply>, void> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, chainclient::Received<Reply>* r) {
    grpc::Status st = grpc::SerializationTraits<Reply>::Deserialize(buffer, r->message);
    r->parsed = st.ok();
    return st;
  }
};

namespace chainclient {

namespace {

// The calling thread's queue. Only the one call the thread waits for has an operation on it,
// so its next event is that call's end. Shut down and drained when the thread ends.
struct ThreadQueue {
  grpc::CompletionQueue cq;
  ~ThreadQueue() {
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }
};

grpc::CompletionQueue& CallingThreadQueue() {
  static thread_local ThreadQueue queue;
  return queue.cq;
}

template <class Request, class Reply>
grpc::Status UnaryCall(grpc::Channel& channel, const grpc::internal::RpcMethod& method,
                       grpc::ClientContext* ctx, const Request& request, Reply* reply) {
  // The reader cannot report a request that does not serialize (it stops the process), and
  // only one beyond protobuf's 2 GiB does not; the blocking call answers it so.
  if (request.ByteSizeLong() > INT_MAX) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message");
  }
  grpc::CompletionQueue& cq = CallingThreadQueue();
  Received<Reply> received{reply};
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Received<Reply>>> reader(
      grpc::internal::ClientAsyncResponseReaderHelper::Create<Received<Reply>, Request,
                                                              Received<Reply>,
                                                              grpc::protobuf::MessageLite>(
          &channel, &cq, method, ctx, request));
  reader->StartCall();
  reader->Finish(&received, &status, &received);
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  if (status.ok() && !received.parsed) {
    status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "No message returned for unary request");
  }
  return status;
}

}  // namespace

NodeCalls::On::On(std::shared_ptr<grpc::Channel> c)
    : channel(std::move(c)),
      pre_exec("/pb.Xchain/PreExecWithSelectUTXO", grpc::internal::RpcMethod::NORMAL_RPC, channel),
      select_utxo("/pb.Xchain/SelectUTXO", grpc::internal::RpcMethod::NORMAL_RPC, channel),
      post_tx("/pb.Xchain/PostTx", grpc::internal::RpcMethod::NORMAL_RPC, channel) {}

NodeCalls::NodeCalls(std::shared_ptr<grpc::Channel> channel)
    : NodeCalls(std::vector{std::move(channel)}, [](size_t) { return size_t{0}; }) {}

NodeCalls::NodeCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                     ChannelPicker pick)
    : pick_(std::move(pick)) {
  for (const auto& c : channels) on_.push_back(std::make_unique<On>(c));
}

NodeCalls::On& NodeCalls::For(size_t request_bytes) { return *on_[pick_(request_bytes)]; }

grpc::Status NodeCalls::PreExecWithSelectUTXO(grpc::ClientContext* ctx,
                                              const pb::PreExecWithSelectUTXORequest& request,
                                              pb::PreExecWithSelectUTXOResponse* reply) {
  On& on = For(request.ByteSizeLong());
  return UnaryCall(*on.channel, on.pre_exec, ctx, request, reply);
}

grpc::Status NodeCalls::SelectUTXO(grpc::ClientContext* ctx, const pb::UtxoInput& request,
                                   pb::UtxoOutput* reply) {
  On& on = For(request.ByteSizeLong());
  return UnaryCall(*on.channel, on.select_utxo, ctx, request, reply);
}

grpc::Status NodeCalls::PostTx(grpc::ClientContext* ctx, const pb::TxStatus& request,
                               pb::CommonReply* reply) {
  On& on = For(request.ByteSizeLong());
  return UnaryCall(*on.channel, on.post_tx, ctx, request, reply);
}

EndorserCalls::On::On(std::shared_ptr<grpc::Channel> c)
    : channel(std::move(c)),
      endorser_call("/pb.xendorser/EndorserCall", grpc::internal::RpcMethod::NORMAL_RPC,
                    channel) {}

EndorserCalls::EndorserCalls(std::shared_ptr<grpc::Channel> channel)
    : EndorserCalls(std::vector{std::move(channel)}, [](size_t) { return size_t{0}; }) {}

EndorserCalls::EndorserCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                             ChannelPicker pick)
    : pick_(std::move(pick)) {
  for (const auto& c : channels) on_.push_back(std::make_unique<On>(c));
}

EndorserCalls::On& EndorserCalls::For(size_t request_bytes) { return *on_[pick_(request_bytes)]; }

grpc::Status EndorserCalls::EndorserCall(grpc::ClientContext* ctx,
                                         const pb::EndorserRequest& request,
                                         pb::EndorserResponse* reply) {
  // The endorser's large requests carry their weight in the request data.
  On& on = For(request.requestdata().size());
  return UnaryCall(*on.channel, on.endorser_call, ctx, request, reply);
}

}  // namespace chainclient
