// The answers of the local chain's gRPC methods: pb.Xchain (PreExecWithSelectUTXO, SelectUTXO,
// PostTx) and pb.xendorser (EndorserCall), both over one shared Node. Each call writes one log
// line to standard error: method, initiator, outcome; a text from the call longer than 1 KiB
// is cut there, with its length. Keys and mnemonics are never logged.
// The services hold a reference to the node, which must outlive them; chain_server.h calls
// them from many threads at once, which the node allows. With a dump directory, every posted
// transaction is also copied there, named by its outcome (accepted or refused).
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>

#include "common/dump_dir.h"
#include "devchain/node.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xendorser.pb.h"

namespace devchain {

class XchainService {
 public:
  explicit XchainService(Node& node, std::shared_ptr<common::DumpDir> tx_dump = nullptr)
      : node_(node), tx_dump_(std::move(tx_dump)) {}

  grpc::Status AnswerPreExec(const pb::PreExecWithSelectUTXORequest& request,
                             pb::PreExecWithSelectUTXOResponse* reply);
  grpc::Status AnswerSelectUtxo(const pb::UtxoInput& request, pb::UtxoOutput* reply);
  grpc::Status AnswerPostTx(const pb::TxStatus& request, pb::CommonReply* reply);
  // The same without waiting for a store: `done` gets the status once `reply` is filled in,
  // perhaps on another thread after this returns (see Node::PostTx). `reply` must live until.
  void AnswerPostTx(const pb::TxStatus& request, pb::CommonReply* reply,
                    std::function<void(const grpc::Status&)> done);

 private:
  Node& node_;
  std::shared_ptr<common::DumpDir> tx_dump_;
};

class EndorserService {
 public:
  explicit EndorserService(Node& node) : node_(node) {}
  grpc::Status AnswerEndorserCall(const pb::EndorserRequest& request,
                                  pb::EndorserResponse* reply);

 private:
  Node& node_;
};

}  // namespace devchain
