// The gRPC faces of the local chain: pb.Xchain (PreExecWithSelectUTXO, SelectUTXO, PostTx) and
// pb.xendorser (EndorserCall), both over one shared Node. Each call writes one log line to
// standard error: method, initiator, outcome. Keys and mnemonics are never logged.
// The services hold a reference to the node, which must outlive them; gRPC calls them from
// many threads at once, which the node allows. With a dump directory, every posted
// transaction is also copied there, named by its outcome (accepted or refused).
#pragma once

#include <memory>

#include "common/dump_dir.h"
#include "devchain/node.h"
#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace devchain {

class XchainService final : public pb::Xchain::Service {
 public:
  explicit XchainService(Node& node, std::shared_ptr<common::DumpDir> tx_dump = nullptr)
      : node_(node), tx_dump_(std::move(tx_dump)) {}
  grpc::Status PreExecWithSelectUTXO(grpc::ServerContext* ctx,
                                     const pb::PreExecWithSelectUTXORequest* request,
                                     pb::PreExecWithSelectUTXOResponse* reply) override;
  grpc::Status SelectUTXO(grpc::ServerContext* ctx, const pb::UtxoInput* request,
                          pb::UtxoOutput* reply) override;
  grpc::Status PostTx(grpc::ServerContext* ctx, const pb::TxStatus* request,
                      pb::CommonReply* reply) override;

 private:
  Node& node_;
  std::shared_ptr<common::DumpDir> tx_dump_;
};

class EndorserService final : public pb::xendorser::Service {
 public:
  explicit EndorserService(Node& node) : node_(node) {}
  grpc::Status EndorserCall(grpc::ServerContext* ctx, const pb::EndorserRequest* request,
                            pb::EndorserResponse* reply) override;

 private:
  Node& node_;
};

}  // namespace devchain
