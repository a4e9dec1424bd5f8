// trovexacon-devchain: a local chain node and endorser for development and end-to-end tests.
//
//   trovexacon-devchain --genesis FILE [--listen HOST:PORT] [--endorser-listen HOST:PORT]
//                       [--utxo-lock-ms N] [--ready-file FILE]
//
// Defaults: node on 127.0.0.1:37100, endorser on 127.0.0.1:8848; the environment variables
// TROVEXACON_DEVCHAIN_GENESIS, TROVEXACON_DEVCHAIN_LISTEN and TROVEXACON_DEVCHAIN_ENDORSER_LISTEN
// stand in for the flags. A port of 0 picks a free one; --ready-file receives the two ports
// actually bound ("<node> <endorser>") once both servers accept calls. Runs until SIGINT or
// SIGTERM.
#include <grpcpp/grpcpp.h>
#ifdef DEVCHAIN_HAVE_ABSL_SYNC
#include <absl/synchronization/mutex.h>
#endif

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/log.h"
#include "devchain/genesis.h"
#include "devchain/grpc_services.h"
#include "devchain/node.h"

namespace {

struct Flags {
  std::string genesis;
  std::string listen = "127.0.0.1:37100";
  std::string endorser_listen = "127.0.0.1:8848";
  std::string ready_file;
  long utxo_lock_ms = 5000;
};

void FromEnv(const char* name, std::string& into) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') into = v;
}

bool ParseFlags(int argc, char** argv, Flags& f) {
  FromEnv("TROVEXACON_DEVCHAIN_GENESIS", f.genesis);
  FromEnv("TROVEXACON_DEVCHAIN_LISTEN", f.listen);
  FromEnv("TROVEXACON_DEVCHAIN_ENDORSER_LISTEN", f.endorser_listen);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string lock;
    if (a == "--genesis") {
      if (!value(f.genesis)) return false;
    } else if (a == "--listen") {
      if (!value(f.listen)) return false;
    } else if (a == "--endorser-listen") {
      if (!value(f.endorser_listen)) return false;
    } else if (a == "--ready-file") {
      if (!value(f.ready_file)) return false;
    } else if (a == "--utxo-lock-ms") {
      if (!value(lock)) return false;
      f.utxo_lock_ms = std::strtol(lock.c_str(), nullptr, 10);
    } else {
      return false;
    }
  }
  return !f.genesis.empty();
}

std::unique_ptr<grpc::Server> Serve(grpc::Service* service, const std::string& address, int* port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), port);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  if (!server || *port == 0) return nullptr;
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::cerr << "usage: trovexacon-devchain --genesis FILE [--listen HOST:PORT] "
                 "[--endorser-listen HOST:PORT] [--utxo-lock-ms N] [--ready-file FILE]\n";
    return 2;
  }
#ifdef DEVCHAIN_HAVE_ABSL_SYNC
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  // Block the stop signals before gRPC starts its threads, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto genesis = devchain::LoadGenesisFile(flags.genesis);
  if (!genesis) {
    common::LogLine("trovexacon-devchain: " + genesis.error().text());
    return 1;
  }
  devchain::NodeOptions options;
  options.utxo_lock = std::chrono::milliseconds(flags.utxo_lock_ms);
  auto node = devchain::Node::Create(*genesis, options);
  if (!node) {
    common::LogLine("trovexacon-devchain: " + node.error().text());
    return 1;
  }
  devchain::XchainService xchain(**node);
  devchain::EndorserService endorser(**node);
  int node_port = 0, endorser_port = 0;
  auto node_server = Serve(&xchain, flags.listen, &node_port);
  if (!node_server) {
    common::LogLine("trovexacon-devchain: cannot listen on " + flags.listen);
    return 1;
  }
  auto endorser_server = Serve(&endorser, flags.endorser_listen, &endorser_port);
  if (!endorser_server) {
    common::LogLine("trovexacon-devchain: cannot listen on " + flags.endorser_listen);
    return 1;
  }
  std::string line = "trovexacon-devchain: chain " + (*node)->chain() + " with " +
                     std::to_string(genesis->funds.size()) + " funded identities; node on port " +
                     std::to_string(node_port) + ", endorser on port " +
                     std::to_string(endorser_port);
  if (auto a = (*node)->endorser_address()) line += " (endorser address " + *a + ")";
  common::LogLine(line);
  if (!flags.ready_file.empty()) {
    const std::string tmp = flags.ready_file + ".tmp";
    std::ofstream(tmp) << node_port << " " << endorser_port << "\n";
    std::rename(tmp.c_str(), flags.ready_file.c_str());
  }

  int sig = 0;
  sigwait(&stop, &sig);
  common::LogLine("trovexacon-devchain: stopping after " + std::to_string((*node)->TxCount()) +
                  " transactions");
  node_server->Shutdown();
  endorser_server->Shutdown();
  return 0;
}
