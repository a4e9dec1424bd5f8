#include "devchain/ledger_store.h"

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>


namespace devchain {
namespace {

// Keys begin with a letter naming their kind and ':'. Their order matters to Load, which
// reads accounts, state and outputs and steps over the transactions:
//   a:<name>                                   contract account: its signers
//   m:schema, m:chain, m:genesis               what the store is
//   o:<be64 sequence>                          the sequence'th accepted transaction (serialized)
//   s:<be32 bucket size><bucket><key>          contract state: version, then value
//   t:<txid>                                   <be64 sequence> of an accepted transaction
//   u:<txid><be32 offset>                      unspent output: amount, then owner
// The transactions, most of what is written, are kept under their sequence: each is written
// after every earlier one, so LevelDB moves the tables that hold them down its levels as
// they are instead of merging them again with every newer table, as it must merge tables of
// keys that arrive in no order (such as transaction IDs).
// Values: signers and versions as <be32 size><bytes> texts; an output's amount as one byte
// of size and the amount's minimal big-endian bytes.
constexpr char kSchemaKey[] = "m:schema";
constexpr char kChainKey[] = "m:chain";
constexpr char kGenesisKey[] = "m:genesis";

void AppendBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void AppendSized(std::string& out, std::string_view text) {
  AppendBe32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Reads what the Append functions wrote, from the front of `in`.
bool TakeBe32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return true;
}
bool TakeSized(std::string_view& in, std::string_view& text) {
  uint32_t size = 0;
  if (!TakeBe32(in, size) || size > in.size()) return false;
  text = in.substr(0, size);
  in.remove_prefix(size);
  return true;
}

std::string UtxoKey(OutPointRef at) {
  std::string key = "u:";
  key += at.txid;
  AppendBe32(key, static_cast<uint32_t>(at.offset));
  return key;
}
std::string StateKey(std::string_view bucket, std::string_view key) {
  std::string out = "s:";
  AppendSized(out, bucket);
  out += key;
  return out;
}
std::string TxKey(std::string_view txid) { return "t:" + std::string(txid); }
std::string SequenceKey(uint64_t sequence) {
  std::string key = "o:";
  AppendBe32(key, static_cast<uint32_t>(sequence >> 32));
  AppendBe32(key, static_cast<uint32_t>(sequence));
  return key;
}

std::string_view View(const leveldb::Slice& s) { return {s.data(), s.size()}; }

// How long after the end of the last sync the writer waits for more transactions before the
// next one when the syncs are shared. A sync (the log's write and its fdatasync) costs the
// chain many times the write of one more transaction, and under load the posts arrive at a
// steady rate: a longer wait makes fuller syncs, at the price of that much more latency for
// each post, which a closed loop of few clients pays in throughput.
constexpr std::chrono::microseconds kCommitDelay{1500};


}  // namespace

StoreBatch::StoreBatch() : batch_(std::make_unique<leveldb::WriteBatch>()) {}
StoreBatch::~StoreBatch() = default;
StoreBatch::StoreBatch(StoreBatch&&) noexcept = default;
StoreBatch& StoreBatch::operator=(StoreBatch&&) noexcept = default;

void StoreBatch::PutUtxo(const Utxo& utxo) {
  const std::string amount = AmountToBytes(utxo.amount);
  std::string value(1, static_cast<char>(amount.size()));
  value += amount;
  value += utxo.owner;
  batch_->Put(UtxoKey(utxo.at), value);
}

void StoreBatch::PutState(std::string_view bucket, std::string_view key, std::string_view value,
                          const OutPoint& version) {
  std::string stored;
  stored.reserve(value.size() + version.txid.size() + 8);
  AppendSized(stored, version.txid);
  AppendBe32(stored, static_cast<uint32_t>(version.offset));
  stored += value;
  batch_->Put(StateKey(bucket, key), stored);
}

void StoreBatch::PutAccount(std::string_view name,
                            const std::set<std::string, std::less<>>& signers) {
  std::string value;
  for (const auto& s : signers) AppendSized(value, s);
  batch_->Put("a:" + std::string(name), value);
}

void StoreBatch::PutTx(const pb::Transaction& tx) {
  for (const auto& in : tx.tx_inputs()) {
    batch_->Delete(UtxoKey(OutPointRef(in.ref_txid(), in.ref_offset())));
  }
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    const auto& out = tx.tx_outputs(i);
    if (out.to_addr() == "$") continue;  // burnt, as Ledger::Apply burns it
    PutUtxo(Utxo{OutPoint{tx.txid(), i}, out.to_addr(),
                 AmountFromBytes(out.amount()).value_or(0)});
  }
  for (int i = 0; i < tx.tx_outputs_ext_size(); ++i) {
    const auto& w = tx.tx_outputs_ext(i);
    PutState(w.bucket(), w.key(), w.value(), OutPoint{tx.txid(), i});
  }
  body_ = tx.SerializeAsString();
}

void StoreBatch::PutSequence(std::string_view txid, uint64_t sequence) {
  const std::string key = SequenceKey(sequence);
  batch_->Put(key, body_);
  batch_->Put(TxKey(txid), leveldb::Slice(key.data() + 2, key.size() - 2));
  body_.clear();
}

common::Result<std::unique_ptr<LedgerStore>> LedgerStore::Open(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (exists && !fs::is_directory(dir, ec)) {
    return common::Fail("state directory " + dir + " is not a directory");
  }
  if (!exists) {
    fs::create_directories(dir, ec);
    if (ec) return common::Fail("cannot make state directory " + dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Only an empty directory becomes a new store: one that holds files but no store (or a store
  // that lost its CURRENT file) must not be taken over by a new chain.
  const bool empty = fs::is_empty(dir, ec);
  if (ec) return common::Fail("cannot read state directory " + dir + ": " + ec.message());

  std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
  leveldb::Options options;
  options.create_if_missing = empty;
  options.paranoid_checks = true;
  options.filter_policy = filter.get();
  // Each accepted transaction brings about a kilobyte, most of it the transaction itself,
  // which is written once and read only on a restart's audit: larger memtables and files
  // rewrite it fewer times on its way down the levels, the chain's largest store cost after
  // the syncs.
  options.write_buffer_size = 16 * 1024 * 1024;
  options.max_file_size = 8 * 1024 * 1024;
  leveldb::DB* raw = nullptr;
  const leveldb::Status st = leveldb::DB::Open(options, dir, &raw);
  if (!st.ok()) {
    const std::string cause = st.ToString();
    if (st.IsIOError() && cause.find("/LOCK") != std::string::npos) {
      return common::Fail("state directory " + dir + " is in use by another chain (" + cause +
                          ")");
    }
    if (st.IsInvalidArgument() && cause.find("does not exist") != std::string::npos) {
      return common::Fail("state directory " + dir +
                          " holds files but no ledger store, or a store that lost its CURRENT "
                          "file (" + cause + ")");
    }
    if (st.IsCorruption()) {
      return common::Fail("the ledger store in " + dir + " is damaged (" + cause +
                          "); remove the directory to start a new chain there");
    }
    return common::Fail("cannot open the ledger store in " + dir + ": " + cause);
  }
  std::unique_ptr<leveldb::DB> db(raw);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  it->SeekToFirst();
  const bool fresh = !it->Valid();
  if (!it->status().ok()) {
    return common::Fail("the ledger store in " + dir + " is damaged (" +
                        it->status().ToString() + ")");
  }
  it.reset();
  return std::unique_ptr<LedgerStore>(
      new LedgerStore(dir, std::move(filter), std::move(db), fresh));
}

struct LedgerStore::Queued {
  std::unique_ptr<leveldb::WriteBatch> batch;
  Durable durable;
};

LedgerStore::LedgerStore(std::string dir, std::unique_ptr<const leveldb::FilterPolicy> filter,
                         std::unique_ptr<leveldb::DB> db, bool fresh)
    : dir_(std::move(dir)),
      filter_(std::move(filter)),
      db_(std::move(db)),
      fresh_(fresh),
      writer_([this] { Write(); }) {}

LedgerStore::~LedgerStore() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_cv_.notify_one();
  writer_.join();
}

common::Error LedgerStore::Damaged(const std::string& what) const {
  return common::Error("the ledger store in " + dir_ + " is damaged (" + what +
                       "); remove the directory to start a new chain there");
}

common::Status LedgerStore::WriteGenesis(StoreBatch batch, const std::string& chain,
                                         const std::string& fingerprint) {
  batch.batch_->Put(kSchemaKey, std::to_string(kSchemaVersion));
  batch.batch_->Put(kChainKey, chain);
  batch.batch_->Put(kGenesisKey, fingerprint);
  leveldb::WriteOptions sync;
  sync.sync = true;
  const leveldb::Status st = db_->Write(sync, batch.batch_.get());
  if (!st.ok()) return common::Fail("cannot write the genesis to " + dir_ + ": " + st.ToString());
  fresh_ = false;
  return {};
}

common::Status LedgerStore::Load(const std::string& fingerprint, Ledger& ledger,
                                 AccountSigners& accounts) {
  leveldb::ReadOptions read;
  read.verify_checksums = true;
  auto meta = [&](const char* key) -> common::Result<std::optional<std::string>> {
    std::string value;
    const leveldb::Status st = db_->Get(read, key, &value);
    if (st.IsNotFound()) return std::nullopt;
    if (!st.ok()) return std::unexpected(Damaged(st.ToString()));
    return value;
  };
  auto schema = meta(kSchemaKey);
  if (!schema) return std::unexpected(schema.error());
  if (!*schema) {
    return common::Fail("the store in " + dir_ +
                        " has no schema version: it is not the ledger of a local chain");
  }
  if (**schema != std::to_string(kSchemaVersion)) {
    return common::Fail("the ledger store in " + dir_ + " has schema version " + **schema +
                        "; this program reads version " + std::to_string(kSchemaVersion));
  }
  auto chain = meta(kChainKey);
  auto genesis = meta(kGenesisKey);
  if (!chain || !genesis) return std::unexpected(!chain ? chain.error() : genesis.error());
  if (!*chain || !*genesis) return std::unexpected(Damaged("metadata missing"));
  if (**genesis != fingerprint) {
    return common::Fail("state directory " + dir_ + " holds chain '" + **chain +
                        "' made from another genesis (fingerprint " + **genesis +
                        ", this genesis file " + fingerprint +
                        "); start with the genesis file it was made from, or remove the "
                        "directory (or name another) to start a new chain");
  }
  read.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read));
  // The number of accepted transactions is the sequence of the last one.
  uint64_t count = 0;
  it->Seek("o;");  // ';' follows ':': the first key after the sequence keys
  if (it->Valid()) {
    it->Prev();
  } else {
    it->SeekToLast();
  }
  if (it->Valid() && it->key().starts_with("o:")) {
    std::string_view seq = View(it->key()).substr(2);
    uint32_t high = 0, low = 0;
    if (seq.size() != 8 || !TakeBe32(seq, high) || !TakeBe32(seq, low)) {
      return std::unexpected(Damaged("a sequence key"));
    }
    count = uint64_t{high} << 32 | low;
  }
  for (it->SeekToFirst(); it->Valid();) {
    const std::string_view key = View(it->key());
    std::string_view value = View(it->value());
    if (key.size() < 2 || key[1] != ':') return std::unexpected(Damaged("unknown key"));
    switch (key[0]) {
      case 'a': {
        auto& signers = accounts[std::string(key.substr(2))];
        std::string_view s;
        while (!value.empty()) {
          if (!TakeSized(value, s)) return std::unexpected(Damaged("signers of an account"));
          signers.emplace(s);
        }
        break;
      }
      case 'm':
        break;
      case 'o':  // transactions are read from here only when asked for
        it->Seek("s:");
        continue;
      case 't':
        it->Seek("u:");
        continue;
      case 's': {
        std::string_view rest = key.substr(2), bucket, txid;
        uint32_t offset = 0;
        if (!TakeSized(rest, bucket) || !TakeSized(value, txid) || !TakeBe32(value, offset)) {
          return std::unexpected(Damaged("a state value"));
        }
        ledger.Put(bucket, rest, std::string(value),
                   OutPoint{std::string(txid), static_cast<int32_t>(offset)});
        break;
      }
      case 'u': {
        if (key.size() < 2 + 4 || value.empty() ||
            static_cast<unsigned char>(value[0]) + 1u > value.size()) {
          return std::unexpected(Damaged("an unspent output"));
        }
        std::string_view at = key.substr(2);
        uint32_t offset = 0;
        std::string_view tail = at.substr(at.size() - 4);
        TakeBe32(tail, offset);
        const size_t amount_size = static_cast<unsigned char>(value[0]);
        auto amount = AmountFromBytes(value.substr(1, amount_size));
        if (!amount) return std::unexpected(Damaged("an unspent output's amount"));
        ledger.AddUtxo(Utxo{OutPoint{std::string(at.substr(0, at.size() - 4)),
                                     static_cast<int32_t>(offset)},
                            std::string(value.substr(1 + amount_size)), *amount});
        break;
      }
      default:
        return std::unexpected(Damaged("unknown key"));
    }
    it->Next();
  }
  if (!it->status().ok()) return std::unexpected(Damaged(it->status().ToString()));
  ledger.SetEarlierTxs(count, [this](std::string_view txid) { return HasTx(txid); });
  return {};
}

uint64_t LedgerStore::Queue(StoreBatch batch, Durable durable) {
  uint64_t ticket = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // The writer sleeps only on an empty queue; while it writes it looks again afterwards.
    wake = queued_.empty();
    queued_.push_back(Queued{std::move(batch.batch_), std::move(durable)});
    ticket = ++last_queued_;
  }
  if (wake) queued_cv_.notify_one();
  return ticket;
}

void LedgerStore::Write() {
  pthread_setname_np(pthread_self(), "ledger-writer");
  std::vector<Queued> taken;
  size_t last_group = 0;
  std::chrono::steady_clock::time_point last_synced;
  leveldb::WriteBatch merged;
  std::unique_lock lock(mu_);
  for (;;) {
    queued_cv_.wait(lock, [this] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) return;  // closing, and everything queued is written
    if (last_group > 1 && !closing_) {
      // Under load (the last sync carried more than one transaction) the next posts are a
      // fraction of a sync away: waiting for them makes fewer, fuller syncs, each of which
      // costs the chain far more CPU than the write of one more transaction. A lone post
      // is written at once. The wait counts from the end of the last sync, so the time
      // spent answering its posts is part of it.
      lock.unlock();
      std::this_thread::sleep_until(last_synced + kCommitDelay);
      lock.lock();
    }
    // Everything queued so far goes with one sync; what arrives meanwhile waits for the next.
    taken.swap(queued_);
    last_group = taken.size();
    const uint64_t upto = last_queued_;
    const bool failed_before = failed_.has_value();
    lock.unlock();
    leveldb::Status st;
    if (!failed_before) {
      leveldb::WriteBatch* write = taken.front().batch.get();
      if (taken.size() > 1) {
        merged.Clear();
        for (const auto& q : taken) merged.Append(*q.batch);
        write = &merged;
      }
      leveldb::WriteOptions sync;
      sync.sync = true;
      st = db_->Write(sync, write);
      last_synced = std::chrono::steady_clock::now();
    }
    lock.lock();
    if (!failed_before && st.ok()) {
      stats_.syncs += 1;
      stats_.transactions += taken.size();
      last_durable_ = upto;
    } else if (!failed_before) {
      failed_ = common::Error("cannot write the ledger to " + dir_ + ": " + st.ToString());
    }
    const common::Status outcome =
        failed_ ? common::Status(std::unexpected(*failed_)) : common::Status();
    lock.unlock();
    written_cv_.notify_all();
    for (auto& q : taken) {
      if (q.durable) q.durable(outcome);
    }
    taken.clear();
    lock.lock();
  }
}

common::Status LedgerStore::AwaitDurable(uint64_t ticket) {
  std::unique_lock lock(mu_);
  written_cv_.wait(lock, [&] { return last_durable_ >= ticket || failed_.has_value(); });
  if (last_durable_ >= ticket) return {};
  return std::unexpected(*failed_);
}

bool LedgerStore::HasTx(std::string_view txid) const {
  std::string value;
  return db_->Get(leveldb::ReadOptions(), TxKey(txid), &value).ok();
}

common::Status LedgerStore::VisitTxs(
    const std::function<common::Status(const pb::Transaction&)>& visit) const {
  leveldb::ReadOptions read;
  read.verify_checksums = true;
  read.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read));
  pb::Transaction tx;
  for (it->Seek("o:"); it->Valid() && it->key().starts_with("o:"); it->Next()) {
    if (!tx.ParseFromArray(it->value().data(), static_cast<int>(it->value().size()))) {
      std::string_view seq = View(it->key()).substr(2);
      uint32_t high = 0, low = 0;
      TakeBe32(seq, high);
      TakeBe32(seq, low);
      return std::unexpected(
          Damaged("accepted transaction number " + std::to_string(uint64_t{high} << 32 | low)));
    }
    if (auto v = visit(tx); !v) return v;
  }
  if (!it->status().ok()) return std::unexpected(Damaged(it->status().ToString()));
  return {};
}

StoreStats LedgerStore::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace devchain
