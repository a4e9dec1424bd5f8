/*
 * Runs unary gRPC calls to the node and the endorser in two ways that give the same outcome. Each
 * public method sizes its request, lets the picker choose a channel with its method descriptors,
 * and passes both to a template. The blocking template puts the call on the calling thread's own
 * completion queue and waits there. The asynchronous one creates an object that holds the call's
 * state, acts as its queue tag and deletes itself after handing the result on. Both receive
 * through a wrapper that records whether a message parsed, so that an OK status without a usable
 * reply becomes UNIMPLEMENTED.
 */
#include "chainclient/connection/calls.h"

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_unary_call.h>

#include <climits>
#include <optional>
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
  // Runs only when a message arrived, so parsed keeps its initial false when the peer ended the
  // call without one. The bytes go straight into the caller's message, with no copy in between.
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
  // gRPC requires a queue to be shut down and emptied before it is destroyed. Next returns false
  // only once both hold, which ends the loop.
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
    // The limit itself passes: 2147483647 bytes are sent, 2147483648 are refused. Returning before
    // anything is started leaves the thread's queue empty for its next call.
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
  // Finish only registers where the outcome goes. received and status are filled in later, so they
  // must stay in place and unread until Next returns.
  reader->Finish(&received, &status, &received);
  void* tag = nullptr;
  bool ok = false;
  // Waits with no time limit of its own; a deadline or cancellation on ctx is what can cut the
  // wait short. The ok flag is not needed, because status and received.parsed carry the outcome.
  cq.Next(&tag, &ok);
  // An error from the peer, such as NOT_FOUND, passes unchanged; only OK with parsed still false
  // is replaced.
  if (status.ok() && !received.parsed) {
    status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "No message returned for unary request");
  }
  return status;
}

// One asynchronous call: its context, reply and status live here until the completion has run.
template <class Reply>
class AsyncUnary final : public CallQueue::Tag {
 public:
  explicit AsyncUnary(CallDone<Reply> done) : done_(std::move(done)) {}

  template <class Request>
  void Start(grpc::Channel& channel, const grpc::internal::RpcMethod& method, CallQueue& queue,
             const Request& request) {
    if (request.ByteSizeLong() > INT_MAX) {
      // As the blocking form answers it; the completion still runs on the queue's thread.
      status_ = grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message");
      serialize_failed_ = true;
      alarm_.emplace();
      // A deadline of now is due at once, so the alarm delivers this object as a tag just as a
      // finished call would, and Complete remains the one place that reports and deletes.
      alarm_->Set(queue.cq(), gpr_now(GPR_CLOCK_MONOTONIC), this);
      return;
    }
    reader_.reset(grpc::internal::ClientAsyncResponseReaderHelper::Create<
                  Received<Reply>, Request, Received<Reply>, grpc::protobuf::MessageLite>(
        &channel, queue.cq(), method, &ctx_, request));
    reader_->StartCall();
    // From here the queue's thread may run Complete and delete this object at any moment, even
    // before Start returns, so no member may be touched after this line.
    reader_->Finish(&received_, &status_, this);
  }

  void Complete(bool) override {
    if (!serialize_failed_ && status_.ok() && !received_.parsed) {
      status_ = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                             "No message returned for unary request");
    }
    // The reply is passed by reference into this object, so the callback must copy or move out
    // whatever it wants to keep before it returns.
    done_(std::move(status_), reply_);
    // Frees the context, reader, alarm and callback together. It must come last, and the queue
    // does not use a tag again after Complete.
    delete this;
  }

 private:
  // Members are destroyed in reverse order, so reader_ goes before ctx_, which holds the
  // underlying call.
  grpc::ClientContext ctx_;
  Reply reply_;
  Received<Reply> received_{&reply_};
  grpc::Status status_;
  bool serialize_failed_ = false;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Received<Reply>>> reader_;
  // Stays empty for a request that is really sent.
  std::optional<grpc::Alarm> alarm_;
  CallDone<Reply> done_;
};

// Nothing here keeps the new object: the pending operation on the queue is its only handle, and it
// lives until that operation's Complete.
template <class Request, class Reply>
void StartAsync(grpc::Channel& channel, const grpc::internal::RpcMethod& method,
                CallQueue& queue, const Request& request, CallDone<Reply> done) {
  (new AsyncUnary<Reply>(std::move(done)))->Start(channel, method, queue, request);
}

}  // namespace

// channel must be declared before the methods, because they register with the member after c has
// been moved from.
NodeCalls::On::On(std::shared_ptr<grpc::Channel> c)
    : channel(std::move(c)),
      pre_exec("/pb.Xchain/PreExecWithSelectUTXO", grpc::internal::RpcMethod::NORMAL_RPC, channel),
      select_utxo("/pb.Xchain/SelectUTXO", grpc::internal::RpcMethod::NORMAL_RPC, channel),
      post_tx("/pb.Xchain/PostTx", grpc::internal::RpcMethod::NORMAL_RPC, channel) {}

// The picker answers 0 for every size, the only index in a list of one.
NodeCalls::NodeCalls(std::shared_ptr<grpc::Channel> channel)
    : NodeCalls(std::vector{std::move(channel)}, [](size_t) { return size_t{0}; }) {}

NodeCalls::NodeCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                     ChannelPicker pick)
    : pick_(std::move(pick)) {
  // Keeps the order of channels, so index i from the picker means channels[i].
  for (const auto& c : channels) on_.push_back(std::make_unique<On>(c));
}

// The picker must return an index below the number of channels, as it is not checked here: with
// two channels, 0 or 1. Threads may call at once, so the picker must allow that too.
NodeCalls::On& NodeCalls::For(size_t request_bytes) { return *on_[pick_(request_bytes)]; }

grpc::Status NodeCalls::PreExecWithSelectUTXO(grpc::ClientContext* ctx,
                                              const pb::PreExecWithSelectUTXORequest& request,
                                              pb::PreExecWithSelectUTXOResponse* reply) {
  // Channel and method must come from the same On, since each descriptor was registered with that
  // channel.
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

// Takes no context: the call uses its own, on which no deadline is set, so it lasts until the peer
// answers or the connection fails.
void NodeCalls::PreExecWithSelectUTXO(CallQueue& queue,
                                      const pb::PreExecWithSelectUTXORequest& request,
                                      CallDone<pb::PreExecWithSelectUTXOResponse> done) {
  On& on = For(request.ByteSizeLong());
  StartAsync(*on.channel, on.pre_exec, queue, request, std::move(done));
}

void NodeCalls::SelectUTXO(CallQueue& queue, const pb::UtxoInput& request,
                           CallDone<pb::UtxoOutput> done) {
  On& on = For(request.ByteSizeLong());
  StartAsync(*on.channel, on.select_utxo, queue, request, std::move(done));
}

void NodeCalls::PostTx(CallQueue& queue, const pb::TxStatus& request,
                       CallDone<pb::CommonReply> done) {
  On& on = For(request.ByteSizeLong());
  StartAsync(*on.channel, on.post_tx, queue, request, std::move(done));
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

void EndorserCalls::EndorserCall(CallQueue& queue, const pb::EndorserRequest& request,
                                 CallDone<pb::EndorserResponse> done) {
  // Uses the same measure as the blocking form, so that a given request gets the same channel
  // either way. The other fields do not count towards the choice, though they do count towards the
  // serialization limit.
  On& on = For(request.requestdata().size());
  StartAsync(*on.channel, on.endorser_call, queue, request, std::move(done));
}

}  // namespace chainclient
