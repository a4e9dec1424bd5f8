// The calls the client makes to the node and to the endorser, on one channel of a shared
// connection. Each is a blocking unary call with the reply, status and texts of the
// generated stub's blocking call, but it waits on a completion queue that belongs to the
// calling thread and lasts as long as the thread, instead of one that the stub's call makes
// and destroys for every call (with a library reference, a poller set-up and their locks).
// Thread-safe: any number of threads may call at once; a thread makes one call at a time.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace chainclient {

class NodeCalls {
 public:
  explicit NodeCalls(std::shared_ptr<grpc::Channel> channel);

  grpc::Status PreExecWithSelectUTXO(grpc::ClientContext* ctx,
                                     const pb::PreExecWithSelectUTXORequest& request,
                                     pb::PreExecWithSelectUTXOResponse* reply);
  grpc::Status SelectUTXO(grpc::ClientContext* ctx, const pb::UtxoInput& request,
                          pb::UtxoOutput* reply);
  grpc::Status PostTx(grpc::ClientContext* ctx, const pb::TxStatus& request,
                      pb::CommonReply* reply);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  const grpc::internal::RpcMethod pre_exec_;
  const grpc::internal::RpcMethod select_utxo_;
  const grpc::internal::RpcMethod post_tx_;
};

class EndorserCalls {
 public:
  explicit EndorserCalls(std::shared_ptr<grpc::Channel> channel);

  grpc::Status EndorserCall(grpc::ClientContext* ctx, const pb::EndorserRequest& request,
                            pb::EndorserResponse* reply);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  const grpc::internal::RpcMethod endorser_call_;
};

}  // namespace chainclient
