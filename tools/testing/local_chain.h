// A local chain and one service against it, for the tools' end-to-end tests: a genesis with
// one funded contract account (XC1111111111111111@xuper) signed for by the given writer and an
// endorser, conf/sdk.yaml for the suite and the compliance-check choice, the chain on free ports and the service on 127.0.0.1:8000 (the
// tests that use it share the port8000 lock). Everything lives in a scratch directory that is
// removed unless the test failed. One per test; not thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "devchain/e2e/harness.h"

namespace tools::testing {

inline constexpr char kContractAccount[] = "XC1111111111111111@xuper";

struct LocalChainAccounts {
  bool gm = false;
  devchain::e2e::TestAccount writer;
  devchain::e2e::TestAccount query;
  // Compliance checks through the chain's endorser (a fee transaction with `fee`), with
  // transactions of `version`.
  bool compliance = false;
  bool fee = false;
  int version = 1;
};

class LocalChain {
 public:
  explicit LocalChain(LocalChainAccounts accounts);
  ~LocalChain();

  // Starts the chain with `chain_args` added to its command line and the service with
  // `service_env` added to its environment. Records a test failure and returns false when
  // either does not come up.
  bool Start(const std::vector<std::string>& chain_args = {},
             const std::map<std::string, std::string>& service_env = {});

  std::string Create(const std::string& id, const std::string& desc);
  std::string Query(const std::string& id);
  const std::string& dir() const { return dir_; }
  std::string Logs() const;

 private:
  LocalChainAccounts accounts_;
  devchain::e2e::TestAccount endorser_;
  std::string dir_;
  devchain::e2e::Child chain_, service_;
};

}  // namespace tools::testing
