// The calls the client makes to the node and to the endorser, over the channels of a shared
// connection. Each call picks its channel by the size of its own request (a connection keeps
// large requests apart from small ones), so callers need not know about sizes. Each is a
// blocking unary call with the reply, status and texts of the generated stub's blocking call,
// but it waits on a completion queue that belongs to the calling thread and lasts as long as
// the thread, instead of one that the stub's call makes and destroys for every call (with a
// library reference, a poller set-up and their locks).
// The asynchronous forms start the call on the caller's thread and run its completion on the
// thread of a CallQueue, with the same status, texts and reply as the blocking form.
// Thread-safe: any number of threads may call at once; a thread makes one blocking call at a
// time.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "chainclient/connection/call_queue.h"
#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace chainclient {

// The index of the channel for a request of that many bytes; called on every call.
using ChannelPicker = std::function<size_t(size_t request_bytes)>;

// The completion of an asynchronous call: its status and its reply (empty unless the status
// is OK), on the queue's thread. The request was serialized before the call's start returned.
template <class Reply>
using CallDone = std::function<void(grpc::Status, Reply&)>;

class NodeCalls {
 public:
  // Every call on the one channel.
  explicit NodeCalls(std::shared_ptr<grpc::Channel> channel);
  // Calls over `channels`, each on the one `pick` names for its request.
  NodeCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels, ChannelPicker pick);

  grpc::Status PreExecWithSelectUTXO(grpc::ClientContext* ctx,
                                     const pb::PreExecWithSelectUTXORequest& request,
                                     pb::PreExecWithSelectUTXOResponse* reply);
  grpc::Status SelectUTXO(grpc::ClientContext* ctx, const pb::UtxoInput& request,
                          pb::UtxoOutput* reply);
  grpc::Status PostTx(grpc::ClientContext* ctx, const pb::TxStatus& request,
                      pb::CommonReply* reply);

  void PreExecWithSelectUTXO(CallQueue& queue, const pb::PreExecWithSelectUTXORequest& request,
                             CallDone<pb::PreExecWithSelectUTXOResponse> done);
  void SelectUTXO(CallQueue& queue, const pb::UtxoInput& request, CallDone<pb::UtxoOutput> done);
  void PostTx(CallQueue& queue, const pb::TxStatus& request, CallDone<pb::CommonReply> done);

 private:
  // A channel and its registered methods.
  struct On {
    explicit On(std::shared_ptr<grpc::Channel> c);
    std::shared_ptr<grpc::Channel> channel;
    const grpc::internal::RpcMethod pre_exec;
    const grpc::internal::RpcMethod select_utxo;
    const grpc::internal::RpcMethod post_tx;
  };
  On& For(size_t request_bytes);

  std::vector<std::unique_ptr<On>> on_;
  ChannelPicker pick_;
};

class EndorserCalls {
 public:
  explicit EndorserCalls(std::shared_ptr<grpc::Channel> channel);
  EndorserCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels, ChannelPicker pick);

  grpc::Status EndorserCall(grpc::ClientContext* ctx, const pb::EndorserRequest& request,
                            pb::EndorserResponse* reply);
  void EndorserCall(CallQueue& queue, const pb::EndorserRequest& request,
                    CallDone<pb::EndorserResponse> done);

 private:
  struct On {
    explicit On(std::shared_ptr<grpc::Channel> c);
    std::shared_ptr<grpc::Channel> channel;
    const grpc::internal::RpcMethod endorser_call;
  };
  On& For(size_t request_bytes);

  std::vector<std::unique_ptr<On>> on_;
  ChannelPicker pick_;
};

}  // namespace chainclient
