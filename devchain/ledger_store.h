// The local chain's ledger on disk: a LevelDB database in the chain's state directory that
// holds everything the in-memory Ledger holds (unspent outputs, contract state with the
// version of every value), the contract accounts with their signers, every accepted
// transaction by ID and in the order accepted, the schema version and the fingerprint of the
// genesis the chain was made from.
//
// An accepted transaction is one write batch (StoreBatch::PutTx): all of its effects or none
// are on disk. Batches are written in the order they were queued, so a transaction that
// builds on another (spends its change, reads its writes) is never on disk without it.
// Commits are grouped: the store's own writer thread writes every batch queued so far with
// one sync, and while it syncs the next ones queue, so under load many transactions share one
// sync. A batch's callback runs on that thread once the sync that carried it is done, so the
// callers need no thread of theirs to wait; AwaitDurable waits for a batch instead.
//
// LevelDB's lock file keeps a second chain (another process, or another store in this one)
// out of a directory in use. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "devchain/ledger.h"
#include "devchain/tx_checks.h"
#include "wire/proto/xledger.pb.h"

namespace leveldb {
class DB;
class FilterPolicy;
class WriteBatch;
}  // namespace leveldb

namespace devchain {

// Writes for the store, applied together or not at all.
class StoreBatch {
 public:
  StoreBatch();
  ~StoreBatch();
  StoreBatch(StoreBatch&&) noexcept;
  StoreBatch& operator=(StoreBatch&&) noexcept;

  void PutUtxo(const Utxo& utxo);
  void PutState(std::string_view bucket, std::string_view key, std::string_view value,
                const OutPoint& version);
  void PutAccount(std::string_view name, const std::set<std::string, std::less<>>& signers);
  // Everything an accepted transaction changes, as Ledger::Apply changes it; the transaction
  // itself is encoded here and written by PutSequence.
  void PutTx(const pb::Transaction& tx);
  // The transaction of the PutTx before, with this ID, as the `sequence`th accepted (counted
  // from 1). Kept apart from PutTx so that the costly part is done before the sequence is known.
  void PutSequence(std::string_view txid, uint64_t sequence);

 private:
  friend class LedgerStore;
  std::unique_ptr<leveldb::WriteBatch> batch_;
  std::string body_;  // the transaction of PutTx, encoded
};

struct StoreStats {
  uint64_t syncs = 0;         // synced writes of queued batches
  uint64_t transactions = 0;  // batches they wrote
};

class LedgerStore {
 public:
  // The layout of keys and values this program reads and writes.
  // Version 1 kept each transaction under its ID and the IDs under their sequence; such stores
  // are refused by the version check.
  static constexpr int kSchemaVersion = 2;

  // Opens the store in `dir`, making the directory (owner-only) when it does not exist. Refuses
  // a directory another chain has open, one that holds files but no store, and a damaged store.
  static common::Result<std::unique_ptr<LedgerStore>> Open(const std::string& dir);
  ~LedgerStore();
  LedgerStore(const LedgerStore&) = delete;
  LedgerStore& operator=(const LedgerStore&) = delete;

  const std::string& dir() const { return dir_; }
  // True when nothing is stored yet: the chain starts from its genesis.
  bool fresh() const { return fresh_; }

  // Writes the genesis state in `batch`, with the schema version, the chain name and the
  // genesis fingerprint, synced. Only on a fresh store.
  common::Status WriteGenesis(StoreBatch batch, const std::string& chain,
                              const std::string& fingerprint);
  // Checks the schema version and that the store was made from the genesis with this
  // fingerprint, then loads the unspent outputs and the contract state into `ledger` and the
  // contract accounts into `accounts`; the ledger looks up earlier transactions here.
  common::Status Load(const std::string& fingerprint, Ledger& ledger, AccountSigners& accounts);

  // Called once the batch is on disk and synced, or with the error of the write that was to
  // carry it (every later write then fails too). Runs on the store's writer thread: it must
  // be short and must not wait for the store.
  using Durable = std::function<void(const common::Status&)>;
  // Queues a batch to be written after every batch queued before it; returns its ticket.
  uint64_t Queue(StoreBatch batch, Durable durable = nullptr);
  // Returns once the batch with this ticket is on disk and synced, or its write failed.
  common::Status AwaitDurable(uint64_t ticket);

  bool HasTx(std::string_view txid) const;
  // Calls `visit` on every accepted transaction, in the order accepted, until it fails.
  common::Status VisitTxs(const std::function<common::Status(const pb::Transaction&)>& visit) const;
  StoreStats stats() const;

 private:
  LedgerStore(std::string dir, std::unique_ptr<const leveldb::FilterPolicy> filter,
              std::unique_ptr<leveldb::DB> db, bool fresh);
  common::Error Damaged(const std::string& what) const;
  // The writer thread: writes what is queued, until the store closes and nothing is left.
  void Write();
  struct Queued;

  const std::string dir_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;  // outlives db_, which uses it
  std::unique_ptr<leveldb::DB> db_;
  bool fresh_;

  // Group commit: batches waiting for the writer, tickets handed out and synced.
  mutable std::mutex mu_;
  std::condition_variable queued_cv_;   // the writer waits for batches
  std::condition_variable written_cv_;  // AwaitDurable waits for the writer
  std::vector<Queued> queued_;
  uint64_t last_queued_ = 0;
  uint64_t last_durable_ = 0;
  bool closing_ = false;
  std::optional<common::Error> failed_;
  StoreStats stats_;
  std::thread writer_;  // last: started when everything above is ready
};

}  // namespace devchain
