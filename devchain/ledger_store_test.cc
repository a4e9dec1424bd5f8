/*
 * Checks that a chain kept on disk comes back the same after a restart, and that a directory which
 * does not hold this chain's readable store is refused. The tests work mostly through Node: they
 * post signed transactions, drop the node to close its store, open the directory again and compare
 * answers, balances, counts or raw keys. The order matters, because LevelDB's lock admits one
 * opener at a time, so the node has to be reset before the directory is reopened or read directly.
 * The damage cases change the files between those two steps and match the text of the error.
 */
#include "devchain/ledger_store.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "devchain/genesis.h"
#include "devchain/ledger_audit.h"
#include "devchain/node.h"
#include "devchain/testing/tx_builder.h"

namespace devchain {
namespace {

namespace fs = std::filesystem;

constexpr char kAccount[] = "XC1111111111111111@xuper";

using testing::Assemble;
using testing::NewSigner;
using testing::PreExecRequest;
using testing::Signer;
using testing::SignTx;
using testing::StatusOf;

// Every key and value of a closed store, read with LevelDB directly.
std::map<std::string, std::string> Contents(const std::string& dir) {
  // The default options do not create a missing store, so a wrong directory fails the open and
  // gives an empty map. The node must be closed first, or its lock makes this open fail.
  leveldb::Options options;
  leveldb::DB* raw = nullptr;
  EXPECT_TRUE(leveldb::DB::Open(options, dir, &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  std::map<std::string, std::string> out;
  if (!db) return out;
  // Declared after `db` and so destroyed before it, as LevelDB requires of iterators.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out[it->key().ToString()] = it->value().ToString();
  }
  return out;
}

class LedgerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep tests that run in parallel out of each other's
    // directories.
    dir_ = (fs::temp_directory_path() /
            ("devchain-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    writer_ = NewSigner();
    other_ = NewSigner();
    genesis_.accounts.push_back({kAccount, {writer_.address}});
    genesis_.funds.push_back({kAccount, 100000, 4});
    genesis_.funds.push_back({writer_.address, 50000, 2});
    genesis_.funds.push_back({other_.address, 50000, 1});
    genesis_.admins = {kAccount};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Hands back the result instead of asserting on it, so that the refusal tests can read the
  // error.
  common::Result<std::unique_ptr<Node>> Open(const Genesis& g) {
    NodeOptions options;
    options.utxo_lock = std::chrono::milliseconds(0);
    options.state_dir = dir_;
    return Node::Create(g, options);
  }
  // The new node is made before node_ is replaced, so a test must reset node_ before it calls this
  // again; otherwise the old node still holds the directory. A failed assertion here leaves Start,
  // not the test that called it.
  void Start() {
    auto n = Open(genesis_);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    node_ = std::move(*n);
  }

  std::vector<std::string> Auth() const { return {std::string(kAccount) + "/" + writer_.address}; }

  // Runs the call against the present state and signs the result without posting it. What the
  // transaction read is fixed at this point, so a post made in between can turn it stale, which
  // one test relies on.
  pb::Transaction Signed(const std::string& method, std::map<std::string, std::string> args) {
    auto pre = node_->PreExecWithSelectUtxo(PreExecRequest(kAccount, Auth(), method, args));
    EXPECT_TRUE(pre.has_value()) << pre.error().message;
    EXPECT_EQ(pre->response().responses(0).status(), 200) << pre->response().responses(0).message();
    auto tx = Assemble(*pre, kAccount, Auth());
    SignTx(tx, writer_);
    return tx;
  }
  std::string Post(const std::string& method, std::map<std::string, std::string> args) {
    auto tx = Signed(method, std::move(args));
    auto v = node_->PostTx(StatusOf(tx));
    EXPECT_EQ(v.code, pb::SUCCESS) << v.reason;
    return tx.txid();
  }
  // The contract's answer to a call by `caller`, without posting it.
  std::pair<int32_t, std::string> Call(const std::string& caller, const std::string& method,
                                       std::map<std::string, std::string> args) {
    // The caller stands as its own only authority, so a plain address or a name such as "anyone"
    // can ask. Nothing is posted, so these calls do not add to TxCount.
    auto pre = node_->PreExecWithSelectUtxo(PreExecRequest(caller, {caller}, method, args));
    EXPECT_TRUE(pre.has_value());
    if (!pre) return {};
    return {pre->response().responses(0).status(), pre->response().responses(0).body()};
  }

  std::string dir_;
  Signer writer_, other_;
  Genesis genesis_;
  std::unique_ptr<Node> node_;
};

TEST_F(LedgerStoreTest, RecordsHistoriesAdminsAndBalancesSurviveARestart) {
  Start();
  const std::string created = Post("createGoods", {{"id", "g1"}, {"desc", "apples"}});
  Post("updateGoods", {{"id", "g1"}, {"reason", "ripe"}});
  Post("updateGoods", {{"id", "g1"}, {"reason", "sold"}});
  Post("addAdmin", {{"admin", other_.address}});
  const auto record = Call("anyone", "queryRecords", {{"id", "g1"}});
  ASSERT_EQ(record.first, 200);
  const Amount account = node_->BalanceOf(kAccount), writer = node_->BalanceOf(writer_.address);
  const size_t txs = node_->TxCount();
  // One create, two updates and one addAdmin; the genesis is not counted.
  ASSERT_EQ(txs, 4u);

  node_.reset();
  Start();
  EXPECT_EQ(Call("anyone", "queryRecords", {{"id", "g1"}}), record);
  EXPECT_EQ(Call(other_.address, "createGoods", {{"id", "g2"}}).first, 200)
      << "the administrator added before the restart";
  EXPECT_EQ(node_->BalanceOf(kAccount), account);
  EXPECT_EQ(node_->BalanceOf(writer_.address), writer);
  // Still 4: the createGoods asked of the new administrator above was executed but not posted.
  // After a restart this number comes from the sequence in the store's last "o:" key.
  EXPECT_EQ(node_->TxCount(), txs);
  EXPECT_TRUE(node_->HasTx(created));

  // The chain goes on: a post spends the change made before the restart, and a transaction
  // accepted before it is still a duplicate.
  Post("updateGoods", {{"id", "g1"}, {"reason", "after"}});
  EXPECT_EQ(node_->TxCount(), txs + 1);
  node_.reset();
  Start();
  EXPECT_EQ(node_->TxCount(), txs + 1);
  // The audit is given the create that was answered before the first restart, so it has to be
  // found two restarts later.
  auto audit = node_->Audit(genesis_, {AnsweredCreate{"g1", created}});
  ASSERT_TRUE(audit.has_value()) << audit.error().text();
  EXPECT_TRUE(audit->faults.empty()) << audit->faults.front();
  EXPECT_EQ(audit->transactions, txs + 1);
  // Value is conserved: what the genesis handed out is now either unspent or burnt.
  EXPECT_EQ(audit->unspent + audit->burnt, audit->genesis_funds);
}

TEST_F(LedgerStoreTest, ARepeatedPostOfAnEarlierRunIsADuplicate) {
  Start();
  auto tx = Signed("createGoods", {{"id", "g1"}});
  ASSERT_EQ(node_->PostTx(StatusOf(tx)).code, pb::SUCCESS);
  node_.reset();
  Start();
  // The inputs of this transaction are spent as well, so the exact code matters: the repeat must
  // be recognised by its ID. Load does not read the IDs into memory; it gives the ledger a lookup
  // into the store for them.
  EXPECT_EQ(node_->PostTx(StatusOf(tx)).code, pb::TX_DUPLICATE_ERROR);
}

TEST_F(LedgerStoreTest, RefusesAnotherGenesisAndASecondChain) {
  Start();
  Genesis other = genesis_;
  // One unit more in one fund is enough to give the genesis another fingerprint.
  other.funds[0].amount += 1;
  // Without this the open would be refused for the lock, before the genesis is compared.
  node_.reset();
  auto refused = Open(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("state directory " + dir_ + " holds chain 'xuper' made "
                                        "from another genesis"),
            std::string::npos)
      << refused.error().text();

  // Starting with the right genesis also shows that the refused attempt left the store usable and
  // kept no lock on it.
  Start();
  auto second = Open(genesis_);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find("state directory " + dir_ + " is in use by another chain"),
            std::string::npos)
      << second.error().text();
}

TEST_F(LedgerStoreTest, ARefusedTransactionLeavesTheStoreUnchanged) {
  Start();
  Post("createGoods", {{"id", "g1"}});
  // Signed before the next update is posted, so it rests on a version of g1 that the update
  // replaces.
  auto stale = Signed("updateGoods", {{"id", "g1"}, {"reason", "first"}});
  Post("updateGoods", {{"id", "g1"}, {"reason", "second"}});
  node_.reset();
  // Compares keys and values rather than files, since merely reopening a LevelDB store changes its
  // files.
  const auto before = Contents(dir_);
  ASSERT_FALSE(before.empty());

  Start();
  auto bad_signature = Signed("createGoods", {{"id", "g2"}});
  // Flips one bit after signing, so the content is intact and the signature no longer fits it.
  bad_signature.mutable_initiator_signs(0)->mutable_sign()->back() ^= 1;
  auto double_spend = Signed("createGoods", {{"id", "g3"}});
  *double_spend.add_tx_inputs() = double_spend.tx_inputs(0);
  // The input list changed after the first signing, so it is signed again; the refusal should come
  // from the repeated input, not from an outdated signature.
  SignTx(double_spend, writer_);
  for (const auto* tx : {&bad_signature, &double_spend, &stale}) {
    EXPECT_NE(node_->PostTx(StatusOf(*tx)).code, pb::SUCCESS);
  }
  node_.reset();
  EXPECT_EQ(Contents(dir_), before);
}

// A store that cannot be read gives an error naming its directory; none takes the directory
// over as a new chain.
TEST_F(LedgerStoreTest, ADamagedStoreIsRefusedWithItsDirectory) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything and get the directory
    // as their argument.
    void (*damage)(const std::string& dir);
    std::string says;
  };
  const Case cases[] = {
      {"CURRENT lost", [](const std::string& d) { fs::remove(d + "/CURRENT"); },
       "holds files but no ledger store"},
      {"tables truncated",
       [](const std::string& d) {
         for (const auto& e : fs::directory_iterator(d)) {
           // A table's footer sits at its end and is what LevelDB needs first to open it, so half
           // a file is unreadable.
           if (e.path().extension() == ".ldb") fs::resize_file(e.path(), fs::file_size(e) / 2);
         }
       },
       "is damaged"},
      {"manifest overwritten",
       [](const std::string& d) {
         for (const auto& e : fs::directory_iterator(d)) {
           if (e.path().filename().string().starts_with("MANIFEST-")) {
             // Adding `in` to the mode keeps the stream from truncating the file: just the first
             // 64 bytes are replaced, which spoils the checksummed record at the start.
             std::ofstream(e.path(), std::ios::binary | std::ios::in) << std::string(64, 'x');
           }
         }
       },
       "is damaged"},
      {"unknown schema",
       [](const std::string& d) {
         leveldb::DB* raw = nullptr;
         ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), d, &raw).ok());
         std::unique_ptr<leveldb::DB> db(raw);
         // The database itself stays intact, so Open succeeds and the refusal comes from the
         // version check in Load.
         ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "m:schema", "99").ok());
       },
       "has schema version 99; this program reads version " +
           std::to_string(LedgerStore::kSchemaVersion)},
      // The first layout kept the transactions under their IDs: it is not read as this one.
      {"first layout",
       [](const std::string& d) {
         leveldb::DB* raw = nullptr;
         ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), d, &raw).ok());
         std::unique_ptr<leveldb::DB> db(raw);
         ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "m:schema", "1").ok());
       },
       "has schema version 1; this program reads version " +
           std::to_string(LedgerStore::kSchemaVersion)},
      {"not a store",
       [](const std::string& d) {
         fs::remove_all(d);
         fs::create_directories(d);
         // One foreign file makes the directory non-empty, so Open does not let LevelDB create a
         // store there.
         std::ofstream(d + "/notes.txt") << "mine";
       },
       "holds files but no ledger store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils the store, so the next one builds its own from the genesis.
    fs::remove_all(dir_);
    Start();
    Post("createGoods", {{"id", "g1"}});
    node_.reset();
    // Opened and closed once more, so that the log has become a table.
    Start();
    node_.reset();
    // After a single run the records would still be in the log, and the truncation case would find
    // no .ldb file to cut.
    c.damage(dir_);
    auto refused = Open(genesis_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text().find(dir_), std::string::npos) << refused.error().text();
    EXPECT_NE(refused.error().text().find(c.says), std::string::npos) << refused.error().text();
  }
}

}  // namespace
}  // namespace devchain
