// The record operations on the chain: one long-lived XClient serves every call (made at the
// first call that succeeds in making it; until then each call tries again and answers the
// failure, as a client made per call did). Each call makes its own Account and argument map,
// talks to the contract "trovexacon" and turns every outcome into the reply text. The query
// account is the exception: its mnemonic never changes, so it is derived once, at the first
// query, and that outcome (an error included) serves every query after it. One instance
// serves all threads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainclient/client.h"
#include "chainclient/connection/options.h"
#include "chainclient/transaction/account.h"
#include "common/error.h"
#include "service/operations.h"
#include "service/settings.h"

namespace service {

class ChainRecordOperations : public RecordOperations {
 public:
  explicit ChainRecordOperations(Settings settings);
  ChainRecordOperations(const ChainRecordOperations&) = delete;
  ChainRecordOperations& operator=(const ChainRecordOperations&) = delete;

  boost::asio::awaitable<std::string> queryRecords(std::string_view id) override;
  boost::asio::awaitable<std::string> addRecords(std::string_view id, std::string_view desc,
                                                 std::string_view account,
                                                 std::string_view contractAccount) override;
  boost::asio::awaitable<std::string> updateRecords(std::string_view id, std::string_view desc,
                                                    std::string_view account,
                                                    std::string_view contractAccount) override;
  boost::asio::awaitable<std::string> addAdmin(std::string_view address,
                                               std::string_view account,
                                               std::string_view contractAccount) override;

 private:
  // The operations themselves; they block their thread on the node's calls.
  std::string query(std::string_view id);
  std::string invoke(const std::string& method, std::map<std::string, std::string> args,
                     std::string_view account, std::string_view contractAccount,
                     const char* failure_prefix);

  // The process's client, made at the first call that succeeds in making it.
  common::Result<chainclient::XClient*> client();
  // Derives the query account on the first call; later calls return the same outcome.
  const common::Result<chainclient::Account>& queryAccount(const crypto::CryptoClient& suite);

  Settings settings_;
  // TLS to the node when the settings ask for it; every request's client carries them.
  std::vector<chainclient::ClientOption> client_options_;

  std::mutex client_mu_;  // held while the client is made
  std::atomic<chainclient::XClient*> client_{nullptr};
  std::unique_ptr<chainclient::XClient> client_owner_;

  std::once_flag query_account_once_;
  std::optional<common::Result<chainclient::Account>> query_account_;

 public:
  // How many times the query account was derived (tests).
  int queryAccountDerivations() const { return query_account_derivations_.load(); }

 private:
  std::atomic<int> query_account_derivations_{0};
};

// The copies the chain work makes of each byte of a request's fields, for the body memory
// budget (kOperationCopies, or kComplianceOperationCopies when compliance checks are on: their
// JSON forms copy the fields again). Reads the client configuration, loading it at its first
// use as a request would.
size_t OperationCopies();

}  // namespace service
