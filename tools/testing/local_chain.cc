/*
 * Brings up a throwaway chain with a service in front of it and passes create and query requests
 * to that service. The constructor only prepares the scratch directory. Start writes the genesis,
 * launches the chain, learns its ports from a ready file, configures the service with them and
 * launches it last, so Create and Query need a Start that returned true.
 */
#include "tools/testing/local_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace tools::testing {
namespace {

using namespace devchain::e2e;

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

constexpr char kFeeAddress[] = "XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX";

LocalChain::LocalChain(LocalChainAccounts accounts)
    : accounts_(std::move(accounts)), endorser_(NewTestAccount(false)) {
  // Made here, not in Start, so that a caller can build paths under dir() for Start's own
  // arguments, as the transaction tests do for their dump directories.
  dir_ = MakeScratchDir();
  std::filesystem::create_directories(dir_ + "/conf");
}

LocalChain::~LocalChain() {
  // The service goes first because it is a client of the chain, and both stop before the directory
  // with their output files is removed.
  service_.Stop();
  chain_.Stop();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
}

bool LocalChain::Start(const std::vector<std::string>& chain_args,
                       const std::map<std::string, std::string>& service_env) {
  const auto& w = accounts_.writer;
  std::string g = "chain: xuper\naccounts:\n";
  g += "  - {name: " + Quote(kContractAccount) + ", signers: [" + Quote(w.address) + "]}\n";
  g += "funds:\n";
  g += "  - {to: " + Quote(kContractAccount) + ", amount: 100000000, utxos: 8}\n";
  g += "  - {to: " + Quote(w.address) + ", amount: 100000000, utxos: 8}\n";
  g += "  - {to: " + Quote(accounts_.query.address) + ", amount: 1000, utxos: 2}\n";
  g += "admins: [" + Quote(kContractAccount) + "]\n";
  g += "endorser: {mnemonic: " + Quote(endorser_.mnemonic) + ", address: " +
       Quote(endorser_.address) + ", fee: 10, feeAddress: " + Quote(kFeeAddress) + "}\n";
  WriteFile(dir_ + "/genesis.yaml", g);

  const std::string ready = dir_ + "/chain.ready";
  // Port 0 lets the system pick free ports, so the real numbers are known only from the ready
  // file.
  std::vector<std::string> argv{TROVEXACON_DEVCHAIN_BIN, "--genesis", dir_ + "/genesis.yaml",
                                "--listen", "127.0.0.1:0", "--endorser-listen", "127.0.0.1:0",
                                "--ready-file", ready};
  argv.insert(argv.end(), chain_args.begin(), chain_args.end());
  chain_.Start(argv, {}, dir_, dir_ + "/chain.out", dir_ + "/chain.err");
  // Waits about 10 seconds at most (1000 polls of 10 ms) and gives up early when the chain process
  // ends.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready) && chain_.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Zero stands for no port: a ready file that is empty or does not begin with a number leaves
  // node_port at 0, which is reported below as a failed start.
  int node_port = 0, endorser_port = 0;
  std::istringstream(ReadFile(ready)) >> node_port >> endorser_port;
  if (node_port <= 0) {
    ADD_FAILURE() << "the chain did not start: " << ReadFile(dir_ + "/chain.err");
    return false;
  }
  const auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
  // The fee of 10, the fee address and the endorser's address repeat the genesis endorser entry
  // above, so change them in both places.
  std::string conf = std::string("crypto: ") + (accounts_.gm ? "gm" : "xchain") + "\n";
  conf += "endorseServiceHost: \"127.0.0.1:" + std::to_string(endorser_port) + "\"\n";
  conf += "complianceCheck:\n  isNeedComplianceCheck: " + yes(accounts_.compliance) + "\n";
  conf += "  isNeedComplianceCheckFee: " + yes(accounts_.fee) + "\n";
  conf += "  complianceCheckEndorseServiceFee: 10\n";
  conf += "  complianceCheckEndorseServiceFeeAddr: " + Quote(kFeeAddress) + "\n";
  conf += "  complianceCheckEndorseServiceAddr: " + Quote(endorser_.address) + "\n";
  conf += "txVersion: " + std::to_string(accounts_.version) + "\n";
  WriteFile(dir_ + "/conf/sdk.yaml", conf);

  std::map<std::string, std::string> env = service_env;
  // Set after the copy of service_env, so these two override the caller's entries of the same
  // name.
  env["TROVEXACON_NODE"] = "127.0.0.1:" + std::to_string(node_port);
  env["TROVEXACON_QUERY_MNEMONIC"] = accounts_.query.mnemonic;
  // Port 8000 is shared with other programs on this machine: retry until our own service
  // holds it, and never talk to another program's listener.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (true) {
    if (!WaitForPortFree(8000, 30)) {
      ADD_FAILURE() << "port 8000 is held by another program";
      return false;
    }
    service_.Start({TROVEXACON_SERVICE_BIN}, env, dir_, dir_ + "/service.out",
                   dir_ + "/service.err");
    // A running process is not enough: this very process must hold the port. An attempt that ends
    // early or takes longer than about 10 seconds is stopped and tried again.
    for (int i = 0; i < 1000 && service_.Running() && !ListensOn(service_.pid(), 8000); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (service_.Running() && ListensOn(service_.pid(), 8000)) return true;
    service_.Stop();
    // Looked at only after a failed attempt, so the 90 seconds never cut short a launch under way.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the service did not start: " << ReadFile(dir_ + "/service.err");
      return false;
    }
  }
}

std::string LocalChain::Create(const std::string& id, const std::string& desc) {
  return Resp(PostForm("/create", {{"id", id},
                                   {"desc", desc},
                                   {"account", accounts_.writer.mnemonic},
                                   {"contractAccount", kContractAccount}}));
}

std::string LocalChain::Query(const std::string& id) {
  return Resp(PostForm("/query", {{"id", id}}));
}

std::string LocalChain::Logs() const {
  std::string all;
  for (const char* f : {"/chain.err", "/service.err"}) all += ReadFile(dir_ + f);
  return all;
}

}  // namespace tools::testing
