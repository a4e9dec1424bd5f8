// XClient: the chain client's handle on one node. It carries the configuration in force when
// it was made, the client options, the crypto suite the configuration names and the
// process's shared connections to the node (and, with compliance checks on, to the
// endorser); the connections outlive the client. Nothing in it changes after New, so one
// client may serve any number of threads at once (the service keeps one for the process).
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chainclient/config/config.h"
#include "chainclient/connection/call_queue.h"
#include "chainclient/connection/connection.h"
#include "chainclient/connection/options.h"
#include "chainclient/transaction/account.h"
#include "chainclient/transaction/chain_access.h"
#include "chainclient/transaction/request.h"
#include "chainclient/transaction/transaction_record.h"
#include "common/error.h"
#include "crypto/crypto_client.h"
#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace chainclient {

// What an invocation returns: after a failed post both the built transaction
// and the error.
struct InvokeResult {
  std::optional<Transaction> tx;
  std::optional<common::Error> error;
};

class XClient final : public ChainAccess {
 public:
  // Applies the options ("option failed: %v" on the first failure), loads the
  // configuration and takes the shared connections, which the first client for a
  // node makes without waiting for them: an unreachable node does not fail.
  static common::Result<std::unique_ptr<XClient>> New(std::string node,
                                                      std::vector<ClientOption> options = {});
  ~XClient() override;
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  const std::string& node() const { return node_; }
  // The node's calls over the shared node connection.
  NodeCalls* xc() override;
  // Set only when compliance checks are on.
  EndorserCalls* ec() override;
  const crypto::CryptoClient& suite() const override { return *suite_; }
  const CommConfig& cfg() const { return *cfg_; }
  const clientOptions& opt() const { return opt_; }
  // The shared connections this client uses (the endorser's null with compliance checks off).
  const std::shared_ptr<Connection>& xconn() const { return xconn_; }
  const std::shared_ptr<Connection>& econn() const { return econn_; }

  // Query driver: pre-executes `method` of wasm contract `name`; the result
  // holds the last contract response alone.
  common::Result<Transaction> QueryWasmContract(const Account& from, const std::string& name,
                                                const std::string& method,
                                                std::map<std::string, std::string> args,
                                                std::vector<RequestOption> options = {});
  common::Result<Transaction> PreExecTx(const Request& request);
  // The query driver without blocking (query_async.cc): the calls start on this thread and
  // `done` runs once on `queue`'s thread with what QueryWasmContract would return (on this
  // thread when the request fails before its first call). `from` and the client must outlive
  // the call. With `offload` set (for a call whose messages are large), the pre-execution's
  // reply is read, and the call's messages freed, in a task handed to it instead of on the
  // queue's thread, which every other call's completion waits for; `done` then runs there.
  using Offload = std::function<void(std::function<void()>)>;
  using QueryDone = std::function<void(common::Result<Transaction>)>;
  void QueryWasmContract(CallQueue& queue, const Account& from, const std::string& name,
                         const std::string& method, std::map<std::string, std::string> args,
                         QueryDone done, std::vector<RequestOption> options = {},
                         Offload offload = nullptr);

  // Invoke driver (invoke.cc). Both drivers take the arguments by value, so that a caller
  // can hand them over (std::move) instead of having each value copied.
  InvokeResult InvokeWasmContract(const Account& from, const std::string& name,
                                  const std::string& method,
                                  std::map<std::string, std::string> args,
                                  std::vector<RequestOption> options = {});
  InvokeResult Do(const Request& request);
  common::Result<Transaction> GenerateTx(const Request& request);
  // Posts `tx`, which the call borrows and hands back unchanged.
  common::Status postTx(pb::Transaction& tx, const std::string& bcname);

  // The invoke driver without blocking (invoke_async.cc): the same calls, in the same order
  // and with the same content, and the same result as InvokeWasmContract. The first call
  // starts on this thread; each reply is read on `queue`'s thread; the assembly and every
  // signature (the key read from its JSON text, P-256 or SM2) run in tasks handed to
  // `offload` (the crypto pool), which also start the calls that follow them. `done` runs
  // once: on this thread when the request fails before its first call, else on the queue's
  // thread or in an offloaded task, with either the result or, for an internal failure
  // (a post reply without its header), the exception the blocking driver raises. The
  // driver owns `from` and everything else it needs; the client must outlive the call.
  using InvokeDone = std::function<void(std::exception_ptr, InvokeResult)>;
  void InvokeWasmContract(CallQueue& queue, Offload offload, Account from, const std::string& name,
                          const std::string& method, std::map<std::string, std::string> args,
                          InvokeDone done, std::vector<RequestOption> options = {});

  // The post's request without its transaction, and what its reply says (both drivers).
  static pb::TxStatus postTxRequest(const std::string& bcname, const std::string& txid);
  static common::Status readPostTxReply(const grpc::Status& rpc, const pb::CommonReply& reply);

 private:

  XClient(std::string node, clientOptions opt);
  common::Status init();
  common::Status initConn();

  std::string node_;
  std::shared_ptr<Connection> xconn_;
  std::shared_ptr<Connection> econn_;
  // The shared record, or the client's own when a configuration file is given.
  const CommConfig* cfg_ = nullptr;
  std::optional<CommConfig> own_cfg_;
  std::unique_ptr<crypto::CryptoClient> suite_;
  clientOptions opt_;
};

}  // namespace chainclient
