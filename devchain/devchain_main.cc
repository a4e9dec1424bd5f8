// trovexacon-devchain: a local chain node and endorser for development and end-to-end tests.
//
//   trovexacon-devchain --genesis FILE [--listen HOST:PORT] [--endorser-listen HOST:PORT]
//                       [--utxo-lock-ms N] [--stop-grace SECONDS] [--ready-file FILE]
//                       [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//                       [--tx-dump-dir DIR] [--threads N] [--state-dir DIR | --in-memory]
//                       [--audit FILE]
//
// Defaults: node on 127.0.0.1:37100, endorser on 127.0.0.1:8848; the environment variables
// TROVEXACON_DEVCHAIN_GENESIS, TROVEXACON_DEVCHAIN_LISTEN and TROVEXACON_DEVCHAIN_ENDORSER_LISTEN
// stand in for the flags. A port of 0 picks a free one; --ready-file receives the two ports
// actually bound ("<node> <endorser>") once both servers accept calls. Runs until SIGINT or
// SIGTERM, then takes no new calls, lets those in flight finish within --stop-grace
// (default 30 s) and exits 0. With --tls-cert and --tls-key the node serves TLS with that
// certificate (PEM) and key; --tls-client-ca then also requires every client to present a certificate issued by a
// CA of that file. The endorser stays plaintext, as clients always speak to it.
// --tx-dump-dir (or TROVEXACON_DEVCHAIN_TX_DUMP_DIR) copies every posted transaction into DIR,
// owner-only, for trovexacon-tx. --threads sets how many threads answer the node's calls
// (default: one per CPU the chain may run on, as taskset leaves them; the endorser gets half,
// or one when the genesis names no endorser).
// --state-dir DIR (or TROVEXACON_DEVCHAIN_STATE_DIR) keeps the ledger in a store in DIR: the
// first start writes the genesis there, a later one continues from it and refuses another
// genesis, a directory in use by another chain or a damaged store; an accepted transaction is
// answered once it is synced to disk. --in-memory (the default) keeps the ledger in memory
// only, lost at exit. SIGUSR1 logs the store's syncs and transactions so far. --audit FILE
// checks the store of --state-dir and exits, 0 when it passes (see ledger_audit.h): FILE holds
// one answered create a line, "<record id><TAB><txid in hex>".
#include <grpcpp/grpcpp.h>
#ifdef DEVCHAIN_HAVE_ABSL_SYNC
#include <absl/synchronization/mutex.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "common/program_info.h"
#include "devchain/chain_server.h"
#include "devchain/genesis.h"
#include "devchain/grpc_services.h"
#include "devchain/ledger_audit.h"
#include "devchain/ledger_store.h"
#include "devchain/node.h"

namespace {

constexpr char kHelp[] =
    "usage: trovexacon-devchain --genesis FILE [flags]\n"
    "\n"
    "A local chain node and endorser for development and end-to-end tests. Runs until SIGINT\n"
    "or SIGTERM.\n"
    "\n"
    "  --genesis FILE            the chain's genesis (YAML); required, or\n"
    "                            TROVEXACON_DEVCHAIN_GENESIS\n"
    "  --listen HOST:PORT        the node [127.0.0.1:37100, or TROVEXACON_DEVCHAIN_LISTEN]\n"
    "  --endorser-listen HOST:PORT\n"
    "                            the endorser [127.0.0.1:8848, or\n"
    "                            TROVEXACON_DEVCHAIN_ENDORSER_LISTEN]\n"
    "  --utxo-lock-ms N          how long a selected UTXO stays locked [5000]\n"
    "  --stop-grace SECONDS      how long a stop lets calls in flight finish [30]\n"
    "  --ready-file FILE         receives \"<node port> <endorser port>\" once both serve [none]\n"
    "  --tls-cert FILE --tls-key FILE\n"
    "                            the node serves TLS with this certificate and key (PEM)\n"
    "                            [none: plaintext]\n"
    "  --tls-client-ca FILE      with TLS, every client must present a certificate issued\n"
    "                            by a CA of this file [none]\n"
    "  --tx-dump-dir DIR         copy every posted transaction into DIR, for trovexacon-tx\n"
    "                            [none, or TROVEXACON_DEVCHAIN_TX_DUMP_DIR]\n"
    "  --threads N               threads answering the node's calls, 1 to 256\n"
    "                            [one per CPU the process may run on]\n"
    "  --state-dir DIR           keep the ledger in a store in DIR, synced before each answer;\n"
    "                            a restart continues it [none, or TROVEXACON_DEVCHAIN_STATE_DIR]\n"
    "  --in-memory               keep the ledger in memory only, lost at exit [the default]\n"
    "  --audit FILE              check the store of --state-dir against FILE's answered\n"
    "                            creates (\"<id><TAB><txid hex>\" a line) and exit [none]\n"
    "  --help, --version         this text; the version and commit\n"
    "A port of 0 picks a free one.\n";

struct Flags {
  std::string genesis;
  std::string listen = "127.0.0.1:37100";
  std::string endorser_listen = "127.0.0.1:8848";
  std::string ready_file;
  std::string tx_dump_dir;
  std::string state_dir;  // empty: in memory
  std::string audit;
  long utxo_lock_ms = 5000;
  // How long a stop waits for the calls in flight before it cancels them.
  double stop_grace_s = 30;
  int threads = devchain::DefaultServerThreads();
  std::string tls_cert, tls_key, tls_client_ca;
};

void FromEnv(const char* name, std::string& into) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') into = v;
}

bool ParseFlags(int argc, char** argv, Flags& f) {
  FromEnv("TROVEXACON_DEVCHAIN_GENESIS", f.genesis);
  FromEnv("TROVEXACON_DEVCHAIN_LISTEN", f.listen);
  FromEnv("TROVEXACON_DEVCHAIN_ENDORSER_LISTEN", f.endorser_listen);
  FromEnv("TROVEXACON_DEVCHAIN_TX_DUMP_DIR", f.tx_dump_dir);
  FromEnv("TROVEXACON_DEVCHAIN_STATE_DIR", f.state_dir);
  bool in_memory = false, state_dir_flag = false;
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
    } else if (a == "--tls-cert") {
      if (!value(f.tls_cert)) return false;
    } else if (a == "--tls-key") {
      if (!value(f.tls_key)) return false;
    } else if (a == "--tls-client-ca") {
      if (!value(f.tls_client_ca)) return false;
    } else if (a == "--tx-dump-dir") {
      if (!value(f.tx_dump_dir)) return false;
    } else if (a == "--state-dir") {
      if (!value(f.state_dir) || f.state_dir.empty()) return false;
      state_dir_flag = true;
    } else if (a == "--in-memory") {
      in_memory = true;
    } else if (a == "--audit") {
      if (!value(f.audit)) return false;
    } else if (a == "--stop-grace") {
      std::string grace;
      if (!value(grace)) return false;
      f.stop_grace_s = std::strtod(grace.c_str(), nullptr);
      if (!(f.stop_grace_s >= 0)) return false;
    } else if (a == "--threads") {
      std::string n;
      if (!value(n)) return false;
      char* end = nullptr;
      const long v = std::strtol(n.c_str(), &end, 10);
      if (end == n.c_str() || *end != '\0' || v < 1 || v > 256) return false;
      f.threads = static_cast<int>(v);
    } else if (a == "--utxo-lock-ms") {
      if (!value(lock)) return false;
      f.utxo_lock_ms = std::strtol(lock.c_str(), nullptr, 10);
    } else {
      return false;
    }
  }
  if (in_memory && state_dir_flag) return false;
  if (in_memory) f.state_dir.clear();
  if (!f.audit.empty() && f.state_dir.empty()) return false;
  if (f.tls_cert.empty() != f.tls_key.empty()) return false;
  if (!f.tls_client_ca.empty() && f.tls_cert.empty()) return false;
  return !f.genesis.empty();
}

bool ReadPem(const std::string& path, std::string& into) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  into = text.str();
  return in.good() || in.eof();
}

// The node's credentials: TLS from the flags, else plaintext. Empty with `error` set when a
// file cannot be read.
std::shared_ptr<grpc::ServerCredentials> NodeCredentials(const Flags& f, std::string& error) {
  if (f.tls_cert.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadPem(f.tls_cert, pair.cert_chain)) error = "cannot read --tls-cert " + f.tls_cert;
  if (!ReadPem(f.tls_key, pair.private_key)) error = "cannot read --tls-key " + f.tls_key;
  if (!f.tls_client_ca.empty()) {
    if (!ReadPem(f.tls_client_ca, ssl.pem_root_certs)) {
      error = "cannot read --tls-client-ca " + f.tls_client_ca;
    }
    ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  if (!error.empty()) return nullptr;
  ssl.pem_key_cert_pairs.push_back(std::move(pair));
  return grpc::SslServerCredentials(ssl);
}

std::string StoreLine(const devchain::Node& node) {
  auto stats = node.store_stats();
  if (!stats) return "trovexacon-devchain: store: none (in memory)";
  return "trovexacon-devchain: store: " + std::to_string(stats->syncs) + " syncs, " +
         std::to_string(stats->transactions) + " transactions written";
}

// Reads "<id>\t<hex txid>" lines.
bool ReadAnswered(const std::string& path, std::vector<devchain::AnsweredCreate>& into) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t tab = line.rfind('\t');
    if (tab == std::string::npos || (line.size() - tab - 1) % 2 != 0) return false;
    devchain::AnsweredCreate a{line.substr(0, tab), {}};
    for (size_t i = tab + 1; i + 1 < line.size(); i += 2) {
      const int hi = common::HexDigitValue(line[i]), lo = common::HexDigitValue(line[i + 1]);
      if (hi < 0 || lo < 0) return false;
      a.txid.push_back(static_cast<char>(hi << 4 | lo));
    }
    into.push_back(std::move(a));
  }
  return in.eof();
}

int Audit(const devchain::Node& node, const devchain::Genesis& genesis, const std::string& path) {
  std::vector<devchain::AnsweredCreate> answered;
  if (!ReadAnswered(path, answered)) {
    common::LogLine("trovexacon-devchain: cannot read the answered creates in " + path);
    return 2;
  }
  auto report = node.Audit(genesis, answered);
  if (!report) {
    common::LogLine("trovexacon-devchain: audit: " + report.error().text());
    return 1;
  }
  std::cout << "audit: " << report->transactions << " transactions replayed, "
            << report->records << " creates among them, " << answered.size()
            << " answered creates checked; unspent " << devchain::AmountToDecimal(report->unspent)
            << " + burnt " << devchain::AmountToDecimal(report->burnt) << " of genesis funds "
            << devchain::AmountToDecimal(report->genesis_funds) << "\n";
  for (const auto& f : report->faults) std::cout << "audit fault: " << f << "\n";
  return report->faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto done = common::AnswerHelpOrVersion(argc, argv, "trovexacon-devchain", kHelp)) {
    return *done;
  }
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::cerr << "usage: trovexacon-devchain --genesis FILE [--listen HOST:PORT] "
                 "[--endorser-listen HOST:PORT] [--utxo-lock-ms N] [--stop-grace SECONDS] "
                 "[--ready-file FILE] "
                 "[--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] "
                 "[--tx-dump-dir DIR] [--threads N] [--state-dir DIR | --in-memory] "
                 "[--audit FILE]\n";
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
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto genesis = devchain::LoadGenesisFile(flags.genesis);
  if (!genesis) {
    common::LogLine("trovexacon-devchain: " + genesis.error().text());
    return 1;
  }
  devchain::NodeOptions options;
  options.utxo_lock = std::chrono::milliseconds(flags.utxo_lock_ms);
  options.state_dir = flags.state_dir;
  auto node = devchain::Node::Create(*genesis, options);
  if (!node) {
    common::LogLine("trovexacon-devchain: " + node.error().text());
    return 1;
  }
  if (!flags.audit.empty()) return Audit(**node, *genesis, flags.audit);
  std::shared_ptr<common::DumpDir> tx_dump;
  if (!flags.tx_dump_dir.empty()) {
    auto dir = common::DumpDir::Open(flags.tx_dump_dir);
    if (!dir) {
      common::LogLine("trovexacon-devchain: " + dir.error().text());
      return 1;
    }
    tx_dump = std::move(*dir);
  }
  devchain::XchainService xchain(**node, tx_dump);
  devchain::EndorserService endorser(**node);
  int node_port = 0, endorser_port = 0;
  std::string tls_error;
  auto node_creds = NodeCredentials(flags, tls_error);
  if (!node_creds) {
    common::LogLine("trovexacon-devchain: " + tls_error);
    return 2;
  }
  auto node_server = devchain::ChainServer::Serve(
      xchain, {flags.listen, std::move(node_creds), flags.threads});
  if (!node_server) {
    common::LogLine("trovexacon-devchain: cannot listen on " + flags.listen);
    return 1;
  }
  // Every thread waiting on a queue also polls the connections of both servers, so an idle
  // endorser's threads would take up the node's calls only to hand them over: a chain without
  // an endorser, which refuses its calls at once, gets one thread there.
  const int endorser_threads = (*node)->endorser_address() ? std::max(1, flags.threads / 2) : 1;
  auto endorser_server = devchain::ChainServer::Serve(
      endorser, {flags.endorser_listen, grpc::InsecureServerCredentials(), endorser_threads});
  if (!endorser_server) {
    common::LogLine("trovexacon-devchain: cannot listen on " + flags.endorser_listen);
    return 1;
  }
  node_port = node_server->port();
  endorser_port = endorser_server->port();
  std::string line = "trovexacon-devchain: chain " + (*node)->chain() + " with " +
                     std::to_string(genesis->funds.size()) + " funded identities; node on port " +
                     std::to_string(node_port) +
                     (flags.tls_cert.empty()        ? ""
                      : flags.tls_client_ca.empty() ? " (TLS)"
                                                    : " (TLS, client certificate required)") +
                     ", endorser on port " + std::to_string(endorser_port);
  if (auto a = (*node)->endorser_address()) line += " (endorser address " + *a + ")";
  line += flags.state_dir.empty() ? "; ledger in memory"
                                  : "; ledger in " + flags.state_dir + " with " +
                                        std::to_string((*node)->TxCount()) + " transactions";
  common::LogLine(line);
  if (!flags.ready_file.empty()) {
    const std::string tmp = flags.ready_file + ".tmp";
    std::ofstream(tmp) << node_port << " " << endorser_port << "\n";
    std::rename(tmp.c_str(), flags.ready_file.c_str());
  }

  int sig = 0;
  while (sigwait(&stop, &sig) == 0 && sig == SIGUSR1) common::LogLine(StoreLine(**node));
  common::LogLine("trovexacon-devchain: stopping after " + std::to_string((*node)->TxCount()) +
                  " transactions");
  // No new calls from here on; the ones in flight finish, or are cancelled once the grace
  // has passed.
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(flags.stop_grace_s * 1000));
  node_server->Stop(deadline);
  endorser_server->Stop(deadline);
  if (!flags.state_dir.empty()) common::LogLine(StoreLine(**node));
  return 0;
}
