#include "service/record_operations.h"

#include <map>
#include <utility>

#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/account.h"
#include "common/hex.h"
#include "common/internal_failure.h"
#include "common/log.h"
#include "service/http/body_source.h"
#include "service/node_connection.h"

namespace service {
namespace {

constexpr char kContract[] = "trovexacon";
constexpr int kLanguage = 1;  // Simplified Chinese word list

std::string Failure(const char* prefix, const common::Error& e) {
  return std::string(prefix) + e.text() + "\n";
}

// A successful call always carries the contract's reply; one without it means the
// node answered with nothing to report, which the HTTP layer answers with 500.
const pb::ContractResponse& ContractResponseOf(const chainclient::Transaction& tx) {
  if (!tx.ContractResponse) {
    throw common::InternalFailure("the node's reply holds no contract response");
  }
  return *tx.ContractResponse;
}

// With the dump setting on, the posted transaction is copied for trovexacon-tx, refused or not.
// A copy that cannot be written costs a notice, never the request.
void Dump(common::DumpDir* dir, const chainclient::InvokeResult& result) {
  if (dir == nullptr || !result.tx || !result.tx->Tx) return;
  const pb::Transaction& tx = *result.tx->Tx;
  auto written = dir->Write(tx.txid(), result.error ? "refused" : "posted",
                            tx.SerializeAsString());
  if (!written) common::LogLine(written.error().text());
}

}  // namespace

size_t OperationCopies() {
  return chainclient::GetInstance().ComplianceCheck.IsNeedComplianceCheck
             ? kComplianceOperationCopies
             : kOperationCopies;
}

ChainRecordOperations::ChainRecordOperations(Settings settings)
    : settings_(std::move(settings)), client_options_(NodeClientOptions(settings_)) {}

common::Result<chainclient::XClient*> ChainRecordOperations::client() {
  if (chainclient::XClient* c = client_.load(std::memory_order_acquire)) return c;
  // Concurrent first calls wait here for the one attempt; a failed attempt is not kept.
  std::lock_guard lock(client_mu_);
  if (client_owner_) return client_owner_.get();
  auto made = chainclient::XClient::New(settings_.node, client_options_);
  if (!made) return common::Fail(made.error());
  client_owner_ = std::move(*made);
  client_.store(client_owner_.get(), std::memory_order_release);
  return client_owner_.get();
}

const common::Result<chainclient::Account>& ChainRecordOperations::queryAccount(
    const crypto::CryptoClient& suite) {
  // Concurrent first queries wait here for the one derivation.
  std::call_once(query_account_once_, [&] {
    query_account_derivations_.fetch_add(1);
    query_account_ = chainclient::RetrieveAccount(settings_.query_mnemonic, kLanguage, suite);
  });
  return *query_account_;
}

std::string ChainRecordOperations::query(std::string_view id) {
  auto client = this->client();
  if (!client) return Failure("new xuper Client error: ", client.error());
  const auto& account = queryAccount((*client)->suite());
  if (!account) return Failure("retrieveAccount err: ", account.error());
  std::map<std::string, std::string> args{{"id", std::string(id)}};
  auto tx = (*client)->QueryWasmContract(*account, kContract, "queryRecords", std::move(args));
  if (!tx) return Failure("query err: ", tx.error());
  return "data:" + ContractResponseOf(*tx).body();
}

std::string ChainRecordOperations::invoke(const std::string& method,
                                          std::map<std::string, std::string> args,
                                          std::string_view account,
                                          std::string_view contractAccount,
                                          const char* failure_prefix) {
  auto client = this->client();
  if (!client) return Failure("new xuper Client error: ", client.error());
  auto acc = chainclient::RetrieveAccount(account, kLanguage, (*client)->suite());
  if (!acc) return Failure("retrieveAccount err: ", acc.error());
  if (auto set = acc->SetContractAccount(contractAccount); !set) {
    return Failure("setContractAccount err: ", set.error());
  }
  chainclient::InvokeResult result =
      (*client)->InvokeWasmContract(*acc, kContract, method, std::move(args));
  Dump(settings_.tx_dump.get(), result);
  if (result.error) return Failure(failure_prefix, *result.error);
  if (!result.tx) throw common::InternalFailure("the invocation returned no transaction");
  const pb::ContractResponse& response = ContractResponseOf(*result.tx);
  std::string txid = result.tx->Tx ? result.tx->Tx->txid() : std::string();
  return "data:" + response.body() + " TxID:" + common::Hex(txid);
}

boost::asio::awaitable<std::string> ChainRecordOperations::queryRecords(std::string_view id) {
  co_return query(id);
}

boost::asio::awaitable<std::string> ChainRecordOperations::addRecords(
    std::string_view id, std::string_view desc, std::string_view account,
    std::string_view contractAccount) {
  co_return invoke("createGoods", {{"id", std::string(id)}, {"desc", std::string(desc)}}, account, contractAccount,
                "create err: ");
}

boost::asio::awaitable<std::string> ChainRecordOperations::updateRecords(
    std::string_view id, std::string_view desc, std::string_view account,
    std::string_view contractAccount) {
  co_return invoke("updateGoods", {{"id", std::string(id)}, {"reason", std::string(desc)}}, account, contractAccount,
                "update err: ");
}

boost::asio::awaitable<std::string> ChainRecordOperations::addAdmin(
    std::string_view address, std::string_view account, std::string_view contractAccount) {
  // Failures of this call share the update text.
  co_return invoke("addAdmin", {{"admin", std::string(address)}}, account, contractAccount, "update err: ");
}

}  // namespace service
