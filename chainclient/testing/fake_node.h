// An in-process fake chain node for tests: a gRPC server on an ephemeral
// 127.0.0.1 port serving pb.Xchain and pb.xendorser. Each method answers from a
// replaceable handler (sensible defaults below) and every request is recorded.
// Thread-safe: handlers run on server threads; setters and readers lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace chainclient::fake {

struct FakeNodeTls {
  std::string server_cert_pem;
  std::string server_key_pem;
  // When set, clients must present a certificate that chains to this CA.
  std::string client_ca_pem;
};

struct FakeNodeOptions {
  std::optional<FakeNodeTls> tls;  // absent: plaintext
  int max_send_message_size = -1;  // -1: unlimited
  int max_receive_message_size = 128 << 20;
  // When false the server refuses compressed requests, so a test can tell
  // whether a client compresses.
  bool accept_gzip = true;
  // 0: a port of the system's choice; else this port (a node restarted where it was).
  int port = 0;
};

// One recorded call: method path ("/pb.Xchain/PreExecWithSelectUTXO", ...), the
// request's binary form, its authority and the client metadata it carried.
struct RecordedCall {
  std::string method;
  std::string authority;  // the call's :authority
  std::string peer;       // "ipv4:127.0.0.1:<client port>": one per client connection
  std::string request_bytes;
  std::multimap<std::string, std::string> metadata;
};

class FakeNode {
 public:
  using PreExecHandler = std::function<grpc::Status(const pb::PreExecWithSelectUTXORequest&,
                                                    pb::PreExecWithSelectUTXOResponse*)>;
  using SelectUtxoHandler = std::function<grpc::Status(const pb::UtxoInput&, pb::UtxoOutput*)>;
  using PostTxHandler = std::function<grpc::Status(const pb::TxStatus&, pb::CommonReply*)>;
  using EndorserHandler =
      std::function<grpc::Status(const pb::EndorserRequest&, pb::EndorserResponse*)>;

  // Starts serving on 127.0.0.1 with a port chosen by the system.
  static std::unique_ptr<FakeNode> Start(FakeNodeOptions options = {});
  ~FakeNode();  // shuts the server down

  // "127.0.0.1:<port>"
  std::string address() const;
  int port() const { return port_; }

  // Defaults: PreExecWithSelectUTXO answers bcname, one contract response
  // {status 200, body "ok"}, gas_used 0 and a utxoOutput with totalSelected "0".
  // SelectUTXO answers one UTXO of totalNeed to the asked address. PostTx
  // answers a header with SUCCESS. EndorserCall "PreExecWithFee" decodes the
  // JSON request, runs the PreExec handler and answers its JSON in
  // ResponseData; "ComplianceCheck" answers an EndorserSign
  // {PublicKey "fake-endorser-key", Sign "fake-endorser-sign"}.
  void OnPreExecWithSelectUTXO(PreExecHandler h);
  void OnSelectUTXO(SelectUtxoHandler h);
  void OnPostTx(PostTxHandler h);
  void OnEndorserCall(EndorserHandler h);

  // Recorded requests, in arrival order.
  std::vector<RecordedCall> Calls() const;
  std::vector<std::string> Methods() const;
  std::vector<pb::PreExecWithSelectUTXORequest> PreExecRequests() const;
  std::vector<pb::UtxoInput> SelectUtxoRequests() const;
  std::vector<pb::TxStatus> PostTxRequests() const;
  std::vector<pb::EndorserRequest> EndorserRequests() const;
  void ClearCalls();
  // How many client connections the recorded calls came over.
  size_t ConnectionCount() const;

  // The default PreExec answer for `req` (usable inside custom handlers).
  static pb::PreExecWithSelectUTXOResponse DefaultPreExecReply(
      const pb::PreExecWithSelectUTXORequest& req);
  // The default answer for a funded initiator: one UTXO of 1000 (ref txid 32 bytes of
  // 0x11) selected, 300 of it spent on gas.
  static pb::PreExecWithSelectUTXOResponse FundedPreExecReply(
      const pb::PreExecWithSelectUTXORequest& req);

 private:
  static std::unique_ptr<FakeNode> StartOnce(const FakeNodeOptions& options);
  class XchainService;
  class EndorserService;
  FakeNode();
  void Record(const std::string& method, const google::protobuf::Message& req,
              const grpc::ServerContext& ctx);
  template <typename H>
  H Handler(const H& h) const {
    std::lock_guard lock(mu_);
    return h;
  }

  mutable std::mutex mu_;
  PreExecHandler pre_exec_;
  SelectUtxoHandler select_utxo_;
  PostTxHandler post_tx_;
  EndorserHandler endorser_;
  std::vector<RecordedCall> calls_;

  std::unique_ptr<XchainService> xchain_service_;
  std::unique_ptr<EndorserService> endorser_service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace chainclient::fake
