// The in-memory ledger of the local chain: unspent outputs keyed by transaction ID and offset,
// the versioned key-value store of contract state, and the set of applied transaction IDs.
// A chain that keeps its state on disk loads this from its store at start and reads only
// from here; the transactions of earlier runs are looked up in the store instead of being
// held in memory. Not synchronised: the node holds its lock around every read (shared) and every change
// (exclusive).
#pragma once

#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "devchain/amount.h"
#include "wire/proto/xledger.pb.h"

namespace devchain {

// Which output of which transaction: the identity of an unspent output, and of a state write.
struct OutPoint {
  std::string txid;  // 32 raw bytes
  int32_t offset = 0;
  auto operator<=>(const OutPoint&) const = default;
};

// An outpoint named by bytes the caller holds (such as a transaction input's), for lookups
// that copy nothing.
struct OutPointRef {
  std::string_view txid;
  int32_t offset = 0;
  OutPointRef(std::string_view t, int32_t o) : txid(t), offset(o) {}
  OutPointRef(const OutPoint& at) : txid(at.txid), offset(at.offset) {}  // NOLINT: a view of it
};

// OutPoint's order (txid bytes, then offset), for OutPoints and OutPointRefs alike.
struct OutPointLess {
  using is_transparent = void;
  bool operator()(OutPointRef a, OutPointRef b) const {
    if (auto c = a.txid.compare(b.txid); c != 0) return c < 0;
    return a.offset < b.offset;
  }
};

struct Utxo {
  OutPoint at;
  std::string owner;
  Amount amount = 0;
  bool operator==(const Utxo&) const = default;
};

// A stored value with the write that produced it; an empty txid means "never written".
struct VersionedValue {
  std::string value;
  OutPoint version;
  bool operator==(const VersionedValue&) const = default;
};

class Ledger {
 public:
  // Adds an output made outside any posted transaction (genesis).
  void AddUtxo(const Utxo& utxo);
  // Stores a value written outside any posted transaction (genesis).
  void Put(std::string_view bucket, std::string_view key, std::string value, OutPoint version);

  const Utxo* FindUtxo(OutPointRef at) const;
  // The owner's unspent outputs, ordered by outpoint.
  std::vector<const Utxo*> UtxosOf(std::string_view owner) const;
  // Calls `visit` on the owner's unspent outputs in outpoint order until it returns false.
  template <typename Visit>
  void VisitUtxosOf(std::string_view owner, Visit&& visit) const {
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) return;
    for (const Utxo* u : it->second) {
      if (!visit(*u)) return;
    }
  }
  // The current value, or nullptr when the key was never written.
  const VersionedValue* Get(std::string_view bucket, std::string_view key) const;
  bool HasTx(std::string_view txid) const;
  // Among the transactions this ledger has applied itself only, which costs no look-up in
  // a store.
  bool AppliedTx(std::string_view txid) const { return txids_.find(txid) != txids_.end(); }
  Amount BalanceOf(std::string_view owner) const;
  size_t TxCount() const { return earlier_tx_count_ + txids_.size(); }
  // Transactions applied before this ledger was loaded: how many, and how to tell whether
  // one of them has a given ID. HasTx asks `has_earlier` for IDs this ledger has not applied.
  void SetEarlierTxs(size_t count, std::function<bool(std::string_view)> has_earlier);

  // Calls `visit` on every unspent output, in outpoint order.
  template <typename Visit>
  void VisitUtxos(Visit&& visit) const {
    for (const auto& [at, u] : utxos_) visit(u);
  }
  // Same unspent outputs and same contract state (values and versions).
  bool SameState(const Ledger& other) const;

  // Applies a checked transaction: spends its inputs, adds its outputs and writes its write
  // set, each write versioned by (txid, index in tx_outputs_ext). The caller has checked it.
  void Apply(const pb::Transaction& tx);

 private:
  // Hashed by text and looked up by string_view, so that a lookup copies nothing.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  struct ByOutPoint {
    bool operator()(const Utxo* a, const Utxo* b) const { return OutPointLess{}(a->at, b->at); }
  };

  std::map<OutPoint, Utxo, OutPointLess> utxos_;
  // Each owner's outputs, pointing into utxos_ (whose nodes stay put), in outpoint order.
  std::map<std::string, std::set<const Utxo*, ByOutPoint>, std::less<>> by_owner_;
  TextMap<TextMap<VersionedValue>> state_;  // bucket, then key
  std::unordered_set<std::string, TextHash, std::equal_to<>> txids_;
  size_t earlier_tx_count_ = 0;
  std::function<bool(std::string_view)> has_earlier_;
};

}  // namespace devchain
