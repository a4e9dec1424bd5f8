// The record operations on the chain: one long-lived XClient serves every call (made at the
// first call that succeeds in making it; until then each call tries again and answers the
// failure, as a client made per call did). Each call makes its own Account and argument map,
// talks to the contract "trovexacon" and turns every outcome into the reply text. The query
// account is the exception: its mnemonic never changes, so it is derived once, at the first
// query, and that outcome (an error included) serves every query after it. One instance
// serves all threads.
//
// No operation blocks its thread. The node's and endorser's calls go through the process's
// call queue, whose one thread hands each completion back to the awaiting coroutine's
// executor; everything CPU-heavy runs on the process's crypto pool: making the client (it
// reads conf/sdk.yaml), the mnemonic check, the seed (PBKDF2, batched with whatever
// derivations wait), the key and its JSON texts, reading the key back and signing, and the
// transaction dump's writes. Callers that arrive while the client or the query account is
// being made wait for it without holding a thread. Secrets stay in common::Secret storage owned
// by heap state, never in a coroutine frame.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chainclient/client.h"
#include "chainclient/connection/options.h"
#include "chainclient/transaction/account.h"
#include "common/error.h"
#include "service/operations.h"
#include "service/settings.h"
#include "service/shared_outcome.h"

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
  // Loads the client configuration on the crypto pool at the first request with fields;
  // requests arriving meanwhile wait for that load without blocking their loops.
  boost::asio::awaitable<void> prepareFields() override;

 private:
  using ClientOutcome = common::Result<chainclient::XClient*>;
  using AccountOutcome = common::Result<chainclient::Account>;

  boost::asio::awaitable<std::string> invoke(std::string method,
                                             std::map<std::string, std::string> args,
                                             std::string_view account,
                                             std::string_view contractAccount,
                                             const char* failure_prefix);
  // A write of a record's id and one text under `text_key` (createGoods, updateGoods).
  boost::asio::awaitable<std::string> invokeRecord(std::string method, const char* text_key,
                                                   std::string_view id, std::string_view text,
                                                   std::string_view account,
                                                   std::string_view contractAccount,
                                                   const char* failure_prefix);
  // The process's client, made on the crypto pool at the first call that succeeds in making
  // it; callers arriving meanwhile wait for that attempt's outcome.
  boost::asio::awaitable<std::shared_ptr<const ClientOutcome>> client();
  // The query account, derived on the pool at the first query; later queries get the same
  // outcome.
  boost::asio::awaitable<std::shared_ptr<const AccountOutcome>> queryAccount(
      const chainclient::XClient& client);

  Settings settings_;
  // TLS to the node when the settings ask for it; every request's client carries them.
  std::vector<chainclient::ClientOption> client_options_;

  SharedOutcome<ClientOutcome> client_;
  std::unique_ptr<chainclient::XClient> client_owner_;  // set once, by the attempt that made it
  SharedOutcome<AccountOutcome> query_account_;
  // The configuration's load in flight, if any. Never kept: once loaded, the configuration
  // itself is the fast path (and a test that forgets it gets a new load).
  SharedOutcome<bool> configuration_{[](const bool&) { return false; }};

 public:
  // How many times the query account was derived (tests).
  int queryAccountDerivations() const { return query_account_derivations_.load(); }

 private:
  std::atomic<int> query_account_derivations_{0};
};

// The copies the chain work makes of each byte of a request's fields, for the body memory
// budget (kOperationCopies, or kComplianceOperationCopies when compliance checks are on: their
// JSON forms copy the fields again). Reads the client configuration, loading it at its first
// use as a request would: the routes await prepareFields() first, so that on a loop thread it
// only reads the loaded record.
size_t OperationCopies();

}  // namespace service
