// The local chain's gRPC servers: one for the node's methods and one for the endorser's, each
// on its own port with its own credentials, answered by a fixed set of threads. Each thread
// waits on a completion queue of its own and answers a short call on the thread that took it.
// (gRPC's callback services run on a pool sized by the machine's CPU count rather than by the
// CPUs the chain may use; on a few CPUs every extra thread costs wake-ups on every call.)
// A long call is handed to a helper thread instead, so that the calls queued behind it on the
// same queue are not held up for its whole run: the work of a call here grows with its size
// (the emulated contract copies and formats its arguments; a post hashes and checks what it
// carries), so a call whose message is larger than kLongCallBytes counts as long. Its message
// is parsed on the helper too. Helpers start when such a call finds none free, at most one per
// queue thread, and then wait for the next one; calls of the usual size never meet them.
// Helpers keep the usual scheduling priority: the small calls beside them were measured not
// to wait for their CPU (docs/performance.md), and a starved helper could hold a lock that the
// small calls need (gRPC's, or the node's).
// A post of XchainService is answered when the node says so (after the store's sync, see
// Node::PostTx), not when its answer returns, so that a thread never waits for the disk; its
// call is finished on the thread that gives the answer (the store's writer).
// pb.Xchain's PreExec, which this chain does not serve, is answered Unimplemented.
// Start and Stop from one thread; the answers run on the server's threads, but for posts
// answered after a sync.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "devchain/grpc_services.h"
#include "wire/proto/xchain.pb.h"

namespace devchain {

struct ServerSettings {
  std::string address;  // host:port; port 0 picks a free one
  std::shared_ptr<grpc::ServerCredentials> credentials;
  int threads = 1;
};

// Messages larger than this are answered on a helper thread. At the chain's cost per byte (a
// 10 MiB query runs for 60 to 180 ms) a call of this size holds its queue for about a
// millisecond at most, while a hand-off costs a wake-up and a switch of threads.
inline constexpr std::size_t kLongCallBytes = 64 * 1024;

// The node's answers, one per method it serves (XchainService's, or a test's own).
struct NodeAnswers {
  template <typename Request, typename Reply>
  using Answer = std::function<grpc::Status(const Request&, Reply*)>;
  Answer<pb::PreExecWithSelectUTXORequest, pb::PreExecWithSelectUTXOResponse> pre_exec;
  Answer<pb::UtxoInput, pb::UtxoOutput> select_utxo;
  Answer<pb::TxStatus, pb::CommonReply> post_tx;
};

class ChainServer {
 public:
  // Listens and starts the threads; nullptr when the address cannot be opened.
  static std::unique_ptr<ChainServer> Serve(XchainService& node, const ServerSettings& settings);
  static std::unique_ptr<ChainServer> Serve(NodeAnswers answers, const ServerSettings& settings);
  static std::unique_ptr<ChainServer> Serve(EndorserService& endorser,
                                            const ServerSettings& settings);
  ~ChainServer();  // Stop with no grace, unless stopped already
  ChainServer(const ChainServer&) = delete;
  ChainServer& operator=(const ChainServer&) = delete;

  int port() const { return port_; }
  // Takes no new calls; the calls in flight (on helpers too) finish, or are cancelled at
  // `deadline`. Then the threads end.
  void Stop(std::chrono::system_clock::time_point deadline);

  struct Parts;

 private:
  explicit ChainServer(std::unique_ptr<Parts> parts);
  static std::unique_ptr<ChainServer> ServeNode(
      NodeAnswers answers,
      std::function<void(const pb::TxStatus&, pb::CommonReply*,
                         std::function<void(const grpc::Status&)>)>
          later_post,
      const ServerSettings& settings);
  std::unique_ptr<Parts> parts_;
  int port_ = 0;
  bool stopped_ = false;
};

// The threads a server gets by default: one per CPU the process may run on.
int DefaultServerThreads();

}  // namespace devchain
