/*
 * Holds the chain's current state in memory: unspent outputs by outpoint, an index of them by
 * owner, the contract's keys and the applied transaction IDs. The index stores pointers into the
 * outpoint map, so AddUtxo and Apply must change both together. Apply moves the state forward by
 * one transaction and does no checking of its own.
 */
#include "devchain/ledger.h"

namespace devchain {

void Ledger::AddUtxo(const Utxo& utxo) {
  auto [it, added] = utxos_.try_emplace(utxo.at, utxo);
  // An outpoint already present is replaced. Its entry leaves the old owner's set first, or that
  // owner would go on listing an output that now belongs to someone else.
  if (!added) {
    if (auto owner = by_owner_.find(it->second.owner); owner != by_owner_.end()) {
      owner->second.erase(&it->second);
    }
    it->second = utxo;
  }
  by_owner_[utxo.owner].insert(&it->second);
}

void Ledger::Put(std::string_view bucket, std::string_view key, std::string value,
                 OutPoint version) {
  auto b = state_.find(bucket);
  // Strings for the bucket and key are built only when they are new; overwriting an existing key
  // needs no copy of either.
  if (b == state_.end()) b = state_.emplace(std::string(bucket), TextMap<VersionedValue>{}).first;
  auto k = b->second.find(key);
  if (k == b->second.end()) k = b->second.emplace(std::string(key), VersionedValue{}).first;
  k->second = VersionedValue{std::move(value), std::move(version)};
}

const Utxo* Ledger::FindUtxo(OutPointRef at) const {
  auto it = utxos_.find(at);
  return it == utxos_.end() ? nullptr : &it->second;
}

std::vector<const Utxo*> Ledger::UtxosOf(std::string_view owner) const {
  std::vector<const Utxo*> out;
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  return out;
}

const VersionedValue* Ledger::Get(std::string_view bucket, std::string_view key) const {
  auto b = state_.find(bucket);
  if (b == state_.end()) return nullptr;
  auto k = b->second.find(key);
  return k == b->second.end() ? nullptr : &k->second;
}

bool Ledger::HasTx(std::string_view txid) const {
  // The IDs held in memory are tried first, so the look-up for earlier runs happens only when they
  // miss.
  return txids_.find(txid) != txids_.end() || (has_earlier_ && has_earlier_(txid));
}

void Ledger::SetEarlierTxs(size_t count, std::function<bool(std::string_view)> has_earlier) {
  earlier_tx_count_ = count;
  has_earlier_ = std::move(has_earlier);
}

bool Ledger::SameState(const Ledger& other) const {
  // Empty buckets say nothing: compare the keys that hold values.
  auto keys = [](const Ledger& l) {
    size_t n = 0;
    for (const auto& [bucket, values] : l.state_) n += values.size();
    return n;
  };
  // With equal key counts, finding each of our keys in the other ledger is enough: it has no room
  // for an extra one.
  if (utxos_ != other.utxos_ || keys(*this) != keys(other)) return false;
  for (const auto& [bucket, values] : state_) {
    for (const auto& [key, value] : values) {
      const VersionedValue* theirs = other.Get(bucket, key);
      if (theirs == nullptr || !(*theirs == value)) return false;
    }
  }
  return true;
}

Amount Ledger::BalanceOf(std::string_view owner) const {
  Amount sum = 0;
  for (const Utxo* u : UtxosOf(owner)) sum += u->amount;
  return sum;
}

void Ledger::Apply(const pb::Transaction& tx) {
  for (const auto& in : tx.tx_inputs()) {
    auto it = utxos_.find(OutPointRef(in.ref_txid(), in.ref_offset()));
    // An input that is not unspent here is skipped without an error.
    if (it == utxos_.end()) continue;
    auto owner = by_owner_.find(it->second.owner);
    if (owner != by_owner_.end()) {
      // The set orders its pointers by reading the outputs they point to, so the entry must go
      // before the output itself is erased below.
      owner->second.erase(&it->second);
      if (owner->second.empty()) by_owner_.erase(owner);
    }
    utxos_.erase(it);
  }
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    const auto& out = tx.tx_outputs(i);
    // The fee paid to "$" is burnt: nobody can sign for it, so it is not kept as spendable.
    if (out.to_addr() == "$") continue;
    // The offset is the position in the transaction, counting burnt outputs: with "$" at 0, the
    // next output is still 1. An amount that cannot be read counts as 0.
    AddUtxo(Utxo{OutPoint{tx.txid(), i}, out.to_addr(), AmountFromBytes(out.amount()).value_or(0)});
  }
  for (int i = 0; i < tx.tx_outputs_ext_size(); ++i) {
    const auto& w = tx.tx_outputs_ext(i);
    Put(w.bucket(), w.key(), w.value(), OutPoint{tx.txid(), i});
  }
  txids_.insert(tx.txid());
}

}  // namespace devchain
