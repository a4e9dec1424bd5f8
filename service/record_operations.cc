#include "service/record_operations.h"

#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <map>
#include <utility>

#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/connection/call_queue.h"
#include "chainclient/transaction/account.h"
#include "common/hex.h"
#include "common/internal_failure.h"
#include "common/log.h"
#include "common/secret.h"
#include "crypto/account/derive_account.h"
#include "crypto/hdwallet/derive_pool.h"
#include "service/http/body_source.h"
#include "service/http/off_loop.h"
#include "service/handoff.h"
#include "service/node_connection.h"

namespace service {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

constexpr char kContract[] = "trovexacon";
constexpr int kLanguage = 1;  // Simplified Chinese word list
constexpr const char* kCreateFailure = "create err: ";
constexpr const char* kUpdateFailure = "update err: ";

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

crypto::hdwallet::DerivePool& Pool() { return crypto::hdwallet::SharedDerivePool(); }

void Offload(std::function<void()> task) { Pool().Post(std::move(task)); }

using AccountOutcome = common::Result<chainclient::Account>;
using Queried = common::Result<chainclient::Transaction>;

std::string QueryReply(const Queried& tx) {
  if (!tx) return Failure("query err: ", tx.error());
  return "data:" + ContractResponseOf(*tx).body();
}

// A query of a large id. Copying the id into the call's arguments, building the call's messages
// from them, reading the node's reply and the reply text that may quote the id are passes over
// all of it, so they run off the loop (and off the call queue's thread), and what they made is
// freed there too; the loop only hands the reply text on. The tasks own what they use (the
// arguments, the outcome), and the client and the query account live as long as the process,
// so a cancelled awaiter leaves nothing for them to point into.
awaitable<std::string> QueryLarge(chainclient::XClient& c, const chainclient::Account& account,
                                  std::string_view id) {
  auto args = std::make_shared<std::map<std::string, std::string>>();
  co_await RunOffLoop([&] { args->emplace("id", std::string(id)); });
  co_return co_await AwaitCallback<std::string>(
      [&c, &account, &args](Complete<std::string> complete) {
        PostOffLoop([&c, &account, args, complete] {
          // Off the loop: in a task of the runner, or in place on the queue's thread without one.
          auto answered = [complete](Queried tx) {
            std::string text;
            std::exception_ptr failure;
            try {
              text = QueryReply(tx);
            } catch (...) {
              failure = std::current_exception();
            }
            { Queried freed = std::move(tx); }
            complete(failure, std::move(text));
          };
          try {
            c.QueryWasmContract(chainclient::SharedCallQueue(), account, kContract,
                                "queryRecords", std::move(*args), answered, {}, PostOffLoop);
          } catch (...) {
            complete(std::current_exception(), std::string());
          }
        });
      },
      use_awaitable);
}

// Derives the account of `mnemonic` in the pool's stages: the check in a task (the
// mnemonic's words never pass through the caller's stack), the seed batched with whatever
// derivations wait, then the key and its JSON texts in a task. `done` runs on a worker.
void DeriveOnPool(crypto::Suite suite, std::shared_ptr<common::Secret> mnemonic,
                  std::function<void(std::shared_ptr<AccountOutcome>)> done) {
  Offload([suite, mnemonic = std::move(mnemonic), done = std::move(done)] {
    crypto::account::DeriveAccount(
        Pool(), suite, std::move(*mnemonic), kLanguage,
        [done](common::Result<crypto::ECDSAAccount> derived) {
          done(std::make_shared<AccountOutcome>(chainclient::AccountOf(std::move(derived))));
        });
  });
}

// An invocation's arguments and account on their way to the driver, in a task off the loop.
struct Handed {
  chainclient::Account from;
  std::map<std::string, std::string> args;
};

size_t ValueBytes(const std::map<std::string, std::string>& args) {
  size_t bytes = 0;
  for (const auto& [name, value] : args) bytes += value.size();
  return bytes;
}

std::string InvokeReply(const chainclient::InvokeResult& result, const char* failure_prefix) {
  if (result.error) return Failure(failure_prefix, *result.error);
  if (!result.tx) throw common::InternalFailure("the invocation returned no transaction");
  const pb::ContractResponse& response = ContractResponseOf(*result.tx);
  std::string txid = result.tx->Tx ? result.tx->Tx->txid() : std::string();
  return "data:" + response.body() + " TxID:" + common::Hex(txid);
}

}  // namespace

// Follows the compliance switch of the chain client's configuration, the same one that makes the
// readiness probe include the endorser.
size_t OperationCopies() {
  return chainclient::GetInstance().ComplianceCheck.IsNeedComplianceCheck
             ? kComplianceOperationCopies
             : kOperationCopies;
}

ChainRecordOperations::ChainRecordOperations(Settings settings)
    : settings_(std::move(settings)),
      client_options_(NodeClientOptions(settings_)),
      // A failed attempt is not kept: the next call tries again.
      client_([](const ClientOutcome& made) { return made.has_value(); }) {}

awaitable<void> ChainRecordOperations::prepareFields() {
  if (chainclient::LoadedInstance() != nullptr) co_return;
  using Outcome = std::shared_ptr<const bool>;
  co_await AwaitCallback<Outcome>(
      [this](Complete<Outcome> complete) {
        configuration_.Get(
            [](std::function<void(Outcome)> made) {
              Offload([made] {
                chainclient::GetInstance();
                made(std::make_shared<const bool>(true));
              });
            },
            [complete](Outcome outcome) { complete(nullptr, std::move(outcome)); });
      },
      use_awaitable);
}

awaitable<std::shared_ptr<const ChainRecordOperations::ClientOutcome>>
ChainRecordOperations::client() {
  using Outcome = std::shared_ptr<const ClientOutcome>;
  co_return co_await AwaitCallback<Outcome>(
      [this](Complete<Outcome> complete) {
        client_.Get(
            [this](std::function<void(Outcome)> made) {
              // XClient::New reads the configuration file at its first use.
              Offload([this, made] {
                auto x = chainclient::XClient::New(settings_.node, client_options_);
                if (!x) return made(std::make_shared<const ClientOutcome>(common::Fail(x.error())));
                client_owner_ = std::move(*x);
                made(std::make_shared<const ClientOutcome>(client_owner_.get()));
              });
            },
            [complete](Outcome outcome) { complete(nullptr, std::move(outcome)); });
      },
      use_awaitable);
}

awaitable<std::shared_ptr<const ChainRecordOperations::AccountOutcome>>
ChainRecordOperations::queryAccount(const chainclient::XClient& client) {
  using Outcome = std::shared_ptr<const AccountOutcome>;
  const crypto::Suite suite = chainclient::SuiteOf(client.cfg());
  co_return co_await AwaitCallback<Outcome>(
      [this, suite](Complete<Outcome> complete) {
        query_account_.Get(
            [this, suite](std::function<void(Outcome)> made) {
              query_account_derivations_.fetch_add(1);
              DeriveOnPool(suite, std::make_shared<common::Secret>(settings_.query_mnemonic),
                           [made](std::shared_ptr<AccountOutcome> a) { made(std::move(a)); });
            },
            [complete](Outcome outcome) { complete(nullptr, std::move(outcome)); });
      },
      use_awaitable);
}

awaitable<std::string> ChainRecordOperations::queryRecords(std::string_view id) {
  // Once made, the client and the query account are read without awaiting anything.
  auto client = client_.Kept();
  if (!client) client = co_await this->client();
  if (!*client) co_return Failure("new xuper Client error: ", client->error());
  chainclient::XClient& c = ***client;
  auto account = query_account_.Kept();
  if (!account) account = co_await queryAccount(c);
  if (!*account) co_return Failure("retrieveAccount err: ", account->error());
  if (OffLoopWorthIt(id.size())) co_return co_await QueryLarge(c, **account, id);
  Queried tx = co_await AwaitCallback<Queried>(
      [&](Complete<Queried> complete) {
        // The query account is kept for the process, so it outlives the call.
        c.QueryWasmContract(chainclient::SharedCallQueue(), **account, kContract, "queryRecords",
                            {{"id", std::string(id)}},
                            [complete](Queried tx) { complete(nullptr, std::move(tx)); });
      },
      use_awaitable);
  co_return QueryReply(tx);
}

awaitable<std::string> ChainRecordOperations::invoke(std::string method,
                                                     std::map<std::string, std::string> args,
                                                     std::string_view account,
                                                     std::string_view contractAccount,
                                                     const char* failure_prefix) {
  auto client = client_.Kept();
  if (!client) client = co_await this->client();
  if (!*client) co_return Failure("new xuper Client error: ", client->error());
  chainclient::XClient& c = ***client;
  using Derived = std::shared_ptr<AccountOutcome>;
  // The mnemonic goes from the form's wiped storage straight into the derivation's.
  Derived acc = co_await AwaitCallback<Derived>(
      [&](Complete<Derived> complete) {
        DeriveOnPool(chainclient::SuiteOf(c.cfg()), std::make_shared<common::Secret>(account),
                     [complete](Derived derived) { complete(nullptr, std::move(derived)); });
      },
      use_awaitable);
  if (!*acc) co_return Failure("retrieveAccount err: ", acc->error());
  // The derivation's outcome is this call's alone: the account moves on to the driver.
  chainclient::Account& from = **acc;
  if (auto set = from.SetContractAccount(contractAccount); !set) {
    co_return Failure("setContractAccount err: ", set.error());
  }
  // Large arguments: the driver's first stage (the request and proposal built from them) runs
  // in a task that owns the account and the arguments, so that a cancelled awaiter leaves it
  // nothing to point into.
  const bool large = OffLoopWorthIt(ValueBytes(args));
  chainclient::InvokeResult result = co_await AwaitCallback<chainclient::InvokeResult>(
      [&](Complete<chainclient::InvokeResult> complete) {
        if (!large) {
          c.InvokeWasmContract(chainclient::SharedCallQueue(), Offload, std::move(from), kContract,
                               method, std::move(args), std::move(complete));
          return;
        }
        auto handed = std::make_shared<Handed>(Handed{std::move(from), std::move(args)});
        PostOffLoop([&c, method, handed, complete] {
          try {
            c.InvokeWasmContract(chainclient::SharedCallQueue(), Offload,
                                 std::move(handed->from), kContract, method,
                                 std::move(handed->args), complete);
          } catch (...) {
            complete(std::current_exception(), chainclient::InvokeResult{});
          }
        });
      },
      use_awaitable);
  acc.reset();
  // With the dump setting on, the posted transaction is copied for trovexacon-tx, refused or
  // not, by a task of the pool. A copy that cannot be written costs a notice, never the request.
  if (settings_.tx_dump && result.tx && result.tx->Tx) {
    co_await AwaitCallback<bool>(
        [&](Complete<bool> complete) {
          Offload([dir = settings_.tx_dump, tx = result.tx->Tx, refused = result.error.has_value(),
                   complete] {
            auto written =
                dir->Write(tx->txid(), refused ? "refused" : "posted", tx->SerializeAsString());
            if (!written) common::LogLine(written.error().text());
            complete(nullptr, true);
          });
        },
        use_awaitable);
  }
  // The reply text may quote a large value, and the result holds the transaction made of
  // them: with large arguments both are made and freed off the loop.
  std::string text;
  auto answer = [&] {
    text = InvokeReply(result, failure_prefix);
    chainclient::InvokeResult freed = std::move(result);
  };
  if (large) {
    co_await RunOffLoop(answer);
  } else {
    answer();
  }
  co_return text;
}

// Each builds its call's arguments first, copying large values off the loop.
awaitable<std::string> ChainRecordOperations::invokeRecord(std::string method,
                                                           const char* text_key,
                                                           std::string_view id,
                                                           std::string_view text,
                                                           std::string_view account,
                                                           std::string_view contractAccount,
                                                           const char* failure_prefix) {
  std::map<std::string, std::string> args;
  co_await RunOffLoopPast(id.size() + text.size(), [&] {
    args = {{"id", std::string(id)}, {text_key, std::string(text)}};
  });
  co_return co_await invoke(std::move(method), std::move(args), account, contractAccount,
                            failure_prefix);
}

awaitable<std::string> ChainRecordOperations::addRecords(std::string_view id,
                                                         std::string_view desc,
                                                         std::string_view account,
                                                         std::string_view contractAccount) {
  co_return co_await invokeRecord("createGoods", "desc", id, desc, account, contractAccount,
                                  kCreateFailure);
}

awaitable<std::string> ChainRecordOperations::updateRecords(std::string_view id,
                                                            std::string_view desc,
                                                            std::string_view account,
                                                            std::string_view contractAccount) {
  co_return co_await invokeRecord("updateGoods", "reason", id, desc, account, contractAccount,
                                  kUpdateFailure);
}

awaitable<std::string> ChainRecordOperations::addAdmin(std::string_view address,
                                                       std::string_view account,
                                                       std::string_view contractAccount) {
  std::map<std::string, std::string> args;
  co_await RunOffLoopPast(address.size(), [&] { args = {{"admin", std::string(address)}}; });
  // Failures of this call share the update text.
  co_return co_await invoke(std::string("addAdmin"), std::move(args), account, contractAccount,
                            kUpdateFailure);
}

}  // namespace service
