// The gRPC faces of the local chain: pb.Xchain (PreExecWithSelectUTXO, SelectUTXO, PostTx) and
// pb.xendorser (EndorserCall), both over one shared Node. Each call writes one log line to
// standard error: method, initiator, outcome. Keys and mnemonics are never logged.
// The services hold a reference to the node, which must outlive them; gRPC calls them from
// many threads at once, which the node allows. With a dump directory, every posted
// transaction is also copied there, named by its outcome (accepted or refused).
// They are callback services: the node's work is short and never waits on the network, so
// each call is answered on the thread that read it, without the hand-over to a pool thread
// that a synchronous service makes per call.
#pragma once

#include <memory>

#include "common/dump_dir.h"
#include "devchain/node.h"
#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace devchain {

class XchainService final : public pb::Xchain::CallbackService {
 public:
  explicit XchainService(Node& node, std::shared_ptr<common::DumpDir> tx_dump = nullptr)
      : node_(node), tx_dump_(std::move(tx_dump)) {}
  grpc::ServerUnaryReactor* PreExecWithSelectUTXO(grpc::CallbackServerContext* ctx,
                                                  const pb::PreExecWithSelectUTXORequest* request,
                                                  pb::PreExecWithSelectUTXOResponse* reply) override;
  grpc::ServerUnaryReactor* SelectUTXO(grpc::CallbackServerContext* ctx,
                                       const pb::UtxoInput* request,
                                       pb::UtxoOutput* reply) override;
  grpc::ServerUnaryReactor* PostTx(grpc::CallbackServerContext* ctx, const pb::TxStatus* request,
                                   pb::CommonReply* reply) override;

  // The answers themselves.
  grpc::Status AnswerPreExec(const pb::PreExecWithSelectUTXORequest& request,
                             pb::PreExecWithSelectUTXOResponse* reply);
  grpc::Status AnswerSelectUtxo(const pb::UtxoInput& request, pb::UtxoOutput* reply);
  grpc::Status AnswerPostTx(const pb::TxStatus& request, pb::CommonReply* reply);

 private:
  Node& node_;
  std::shared_ptr<common::DumpDir> tx_dump_;
};

class EndorserService final : public pb::xendorser::CallbackService {
 public:
  explicit EndorserService(Node& node) : node_(node) {}
  grpc::ServerUnaryReactor* EndorserCall(grpc::CallbackServerContext* ctx,
                                         const pb::EndorserRequest* request,
                                         pb::EndorserResponse* reply) override;

  grpc::Status AnswerEndorserCall(const pb::EndorserRequest& request,
                                  pb::EndorserResponse* reply);

 private:
  Node& node_;
};

}  // namespace devchain
