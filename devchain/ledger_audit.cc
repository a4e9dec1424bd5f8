/*
 * Replays a stored chain from its genesis into a fresh ledger and compares the result with the
 * ledger loaded from the store. Each transaction's contract calls are run before it is applied, so
 * they see the state it was accepted on. Mismatches are collected as faults and the audit goes on;
 * only a genesis sum that overflows or a failed read of the store ends it early. The answered
 * creates are checked last, against the record ids gathered during the replay.
 */
#include "devchain/ledger_audit.h"

#include <unordered_map>

#include "common/hex.h"
#include "devchain/contract.h"
#include "devchain/genesis_state.h"

namespace devchain {
namespace {

constexpr size_t kMaxFaults = 20;

void Fault(AuditReport& r, std::string text) {
  // Faults past the limit are dropped silently, so a full list may stand for more.
  if (r.faults.size() < kMaxFaults) r.faults.push_back(std::move(text));
}

// Writes must match in order as well as content, because a write's position becomes part of its
// version.
bool SameWrites(const pb::Transaction& tx, const Execution& ex) {
  if (tx.tx_outputs_ext_size() != static_cast<int>(ex.writes.size())) return false;
  for (int i = 0; i < tx.tx_outputs_ext_size(); ++i) {
    const auto& a = tx.tx_outputs_ext(i);
    const auto& b = ex.writes[static_cast<size_t>(i)];
    if (a.bucket() != b.bucket() || a.key() != b.key() || a.value() != b.value()) return false;
  }
  return true;
}

}  // namespace

common::Result<AuditReport> AuditLedger(const Genesis& genesis, const LedgerStore& store,
                                        const Ledger& loaded,
                                        const std::vector<AnsweredCreate>& answered) {
  AuditReport r;
  auto funds = GenesisFunds(genesis);
  if (!funds) return common::Fail("the genesis funds exceed the largest amount");
  r.genesis_funds = *funds;

  Ledger replay;
  ApplyGenesis(genesis, replay, nullptr);
  std::unordered_map<std::string, std::string> created;  // txid -> record id of a createGoods
  auto visited = store.VisitTxs([&](const pb::Transaction& tx) -> common::Status {
    ++r.transactions;
    const std::string name = "transaction " + common::Hex(tx.txid());
    Caller caller{tx.initiator(), {tx.auth_require().begin(), tx.auth_require().end()}};
    // This must come before replay.Apply below: run afterwards, the calls would see the
    // transaction's own writes.
    auto ex = Execute(replay, tx.contract_requests(), caller);
    if (!ex || ex->refused || !SameWrites(tx, *ex)) {
      Fault(r, name + ": its contract calls, run again on the state before it, do not write "
                      "what it claims");
    }
    for (const auto& out : tx.tx_outputs()) {
      // Apply does not keep outputs to "$", so the burnt sum has to be gathered here.
      if (out.to_addr() == "$") r.burnt += AmountFromBytes(out.amount()).value_or(0);
    }
    for (const auto& call : tx.contract_requests()) {
      if (call.method_name() != "createGoods") continue;
      auto id = call.args().find("id");
      if (id != call.args().end()) created[tx.txid()] = id->second;
    }
    // A transaction with a fault is applied all the same, using the writes it claims, so that the
    // later ones are replayed on the state the store recorded.
    replay.Apply(tx);
    return {};
  });
  if (!visited) return std::unexpected(visited.error());

  if (replay.TxCount() != loaded.TxCount()) {
    Fault(r, "the store counts " + std::to_string(loaded.TxCount()) + " transactions, " +
                 std::to_string(replay.TxCount()) + " are stored in order");
  }
  // Versions are compared along with values, so a right value credited to the wrong transaction is
  // also a fault.
  if (!replay.SameState(loaded)) {
    Fault(r, "the stored unspent outputs and contract state are not what the accepted "
             "transactions make");
  }
  loaded.VisitUtxos([&](const Utxo& u) { r.unspent += u.amount; });
  // Nothing after the genesis may make or lose funds: with 1000 at the start and 10 burnt, exactly
  // 990 must be unspent.
  if (r.unspent + r.burnt != r.genesis_funds) {
    Fault(r, "unspent " + AmountToDecimal(r.unspent) + " + burnt " + AmountToDecimal(r.burnt) +
                 " != genesis funds " + AmountToDecimal(r.genesis_funds));
  }
  r.records = created.size();
  for (const auto& a : answered) {
    auto it = created.find(a.txid);
    // Three faults are told apart, and at most one is reported per answer: the ID belongs to no
    // replayed createGoods, it created another id, or the record is not in the loaded state.
    if (it == created.end()) {
      Fault(r, "create of " + a.id + " was answered with " + common::Hex(a.txid) +
                   ", which is not an accepted createGoods");
    } else if (it->second != a.id) {
      Fault(r, "create of " + a.id + " was answered with " + common::Hex(a.txid) +
                   ", which created " + it->second);
    } else if (loaded.Get(kContractBucket, GoodsKey(a.id)) == nullptr) {
      Fault(r, "record " + a.id + " is missing");
    }
  }
  return r;
}

}  // namespace devchain
