// XClient: the chain client's handle on one node. It owns the node connection
// (and, with compliance checks on, the endorser connection) and drops both when
// it is destroyed. Made per operation and confined to the thread that made it.
#pragma once

#include <grpcpp/support/channel_arguments.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chainclient/transaction/account.h"
#include "chainclient/config/config.h"
#include "chainclient/connection/channel_settings.h"
#include "chainclient/connection/direct_channel.h"
#include "chainclient/connection/options.h"
#include "chainclient/transaction/request.h"
#include "chainclient/transaction/transaction_record.h"
#include "common/error.h"
#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace grpc {
class Channel;
}

namespace chainclient {

// What an invocation returns: after a failed post both the built transaction
// and the error.
struct InvokeResult {
  std::optional<Transaction> tx;
  std::optional<common::Error> error;
};

class XClient {
 public:
  // Applies the options ("option failed: %v" on the first failure), loads the
  // configuration and dials without waiting: an unreachable node does not fail.
  static common::Result<std::unique_ptr<XClient>> New(std::string node,
                                                      std::vector<ClientOption> options = {});
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  const std::string& node() const { return node_; }
  // The node's stub. Over plaintext its channel is made on the first use, over the
  // connection that New started.
  pb::Xchain::StubInterface& xc();
  // Set only when compliance checks are on; its channel too is made on the first use.
  pb::xendorser::StubInterface* ec();
  const CommConfig& cfg() const { return *cfg_; }
  const clientOptions& opt() const { return opt_; }

  // Query driver: pre-executes `method` of wasm contract `name`; the result
  // holds the last contract response alone.
  common::Result<Transaction> QueryWasmContract(const Account& from, const std::string& name,
                                                const std::string& method,
                                                const std::map<std::string, std::string>& args,
                                                std::vector<RequestOption> options = {});
  common::Result<Transaction> PreExecTx(const Request& request);

  // Invoke driver (invoke.cc).
  InvokeResult InvokeWasmContract(const Account& from, const std::string& name,
                                  const std::string& method,
                                  const std::map<std::string, std::string>& args,
                                  std::vector<RequestOption> options = {});
  InvokeResult Do(const Request& request);
  common::Result<Transaction> GenerateTx(const Request& request);
  common::Status postTx(const pb::Transaction& tx, const std::string& bcname);

 private:
  XClient(std::string node, clientOptions opt);
  common::Status init();
  common::Status initConn();
  // A channel to `target`: over the client's own connection when it was made, else gRPC's.
  static std::shared_ptr<grpc::Channel> PlaintextChannel(const std::string& target,
                                                         std::optional<DirectDial>& dial,
                                                         const grpc::ChannelArguments& args);

  std::string node_;
  // Plaintext connections being made, and the arguments of their channels, until first use.
  std::optional<DirectDial> node_dial_;
  std::optional<grpc::ChannelArguments> node_args_;
  std::optional<DirectDial> endorser_dial_;
  std::optional<grpc::ChannelArguments> endorser_args_;
  // Channels are declared before their stubs so the stubs go first.
  std::shared_ptr<grpc::Channel> xconn_;
  std::unique_ptr<pb::Xchain::StubInterface> xc_;
  std::unique_ptr<pb::EventService::StubInterface> esc_;  // made, never called
  std::shared_ptr<grpc::Channel> econn_;
  std::unique_ptr<pb::xendorser::StubInterface> ec_;
  // The shared record, or the client's own when a configuration file is given.
  const CommConfig* cfg_ = nullptr;
  std::optional<CommConfig> own_cfg_;
  clientOptions opt_;
};

}  // namespace chainclient
