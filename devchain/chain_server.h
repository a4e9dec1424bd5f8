// The local chain's gRPC servers: one for the node's methods and one for the endorser's, each
// on its own port with its own credentials, answered by a fixed set of threads. Each thread
// waits on a completion queue of its own and answers a call on the thread that took it.
// (gRPC's callback services run on a pool sized by the machine's CPU count rather than by the
// CPUs the chain may use; on a few CPUs every extra thread costs wake-ups on every call.)
// pb.Xchain's PreExec, which this chain does not serve, is answered Unimplemented.
// Start and Stop from one thread; the answers run on the server's threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include "devchain/grpc_services.h"

namespace devchain {

struct ServerSettings {
  std::string address;  // host:port; port 0 picks a free one
  std::shared_ptr<grpc::ServerCredentials> credentials;
  int threads = 1;
};

class ChainServer {
 public:
  // Listens and starts the threads; nullptr when the address cannot be opened.
  static std::unique_ptr<ChainServer> Serve(XchainService& node, const ServerSettings& settings);
  static std::unique_ptr<ChainServer> Serve(EndorserService& endorser,
                                            const ServerSettings& settings);
  ~ChainServer();  // Stop with no grace, unless stopped already
  ChainServer(const ChainServer&) = delete;
  ChainServer& operator=(const ChainServer&) = delete;

  int port() const { return port_; }
  // Takes no new calls; the calls in flight finish, or are cancelled at `deadline`. Then the
  // threads end.
  void Stop(std::chrono::system_clock::time_point deadline);

  struct Parts;

 private:
  explicit ChainServer(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
  int port_ = 0;
  bool stopped_ = false;
};

// The threads a server gets by default: one per CPU the process may run on.
int DefaultServerThreads();

}  // namespace devchain
