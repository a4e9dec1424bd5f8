// trovexacon-tx on what the service posted and the local chain accepted (both dump
// directories on): every check passes, from the file and as hex on standard input; tampered
// copies fail with each fault named.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "devchain/e2e/harness.h"
#include "tools/testing/local_chain.h"
#include "tools/testing/run_tool.h"
#include "wire/proto/xchain.pb.h"
#include "wire/txhash/txhash.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using devchain::e2e::ReadFile;
using devchain::e2e::WriteFile;
using testing::RunTool;

// The one file of `dir` whose name ends in `suffix`.
std::string OnlyFile(const std::string& dir, const std::string& suffix) {
  // Collects every match instead of stopping at the first, so that a second dump is noticed as
  // well as a missing one. A directory that does not exist makes the iterator throw, which fails
  // the test too.
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The strict comparison keeps the subtraction below from wrapping around and skips a name that
    // is nothing but the suffix. For "a-accepted.pb" (13 characters) and "-accepted.pb" (12) the
    // comparison starts at position 1.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(e.path().string());
    }
  }
  // An ASSERT_ macro needs a function that returns void, so a wrong count is only recorded here.
  // With no match the caller gets an empty string and has to test for it before reading the file.
  EXPECT_EQ(found.size(), 1u) << dir << " " << suffix;
  return found.empty() ? std::string() : found.front();
}

// One transaction goes through the service to the chain. The chain's dump of it is first compared
// with the service's and then serves as the sound original from which each tampered copy is made.
TEST(TxToolOnChainTest, AcceptedTransactionChecksOutAndTamperedCopiesFail) {
  testing::LocalChainAccounts accounts;
  accounts.writer = devchain::e2e::NewTestAccount(false);
  accounts.query = devchain::e2e::NewTestAccount(false);
  // This account takes no part in the chain's setup; it only supplies a foreign key and signature
  // for the tampered copies.
  const auto other = devchain::e2e::NewTestAccount(false);
  testing::LocalChain chain(accounts);
  const std::string chain_dump = chain.dir() + "/chain-tx";
  const std::string service_dump = chain.dir() + "/service-tx";
  ASSERT_TRUE(chain.Start({"--tx-dump-dir", chain_dump}, {{"TROVEXACON_TX_DUMP_DIR", service_dump}}));
  const std::string created = chain.Create("crate-9", "plums");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(created.rfind("data:", 0), 0u) << created << chain.Logs();

  const std::string accepted = OnlyFile(chain_dump, "-accepted.pb");
  const std::string posted = OnlyFile(service_dump, "-posted.pb");
  ASSERT_FALSE(accepted.empty() || posted.empty());
  pb::Transaction posted_tx;
  ASSERT_TRUE(posted_tx.ParseFromString(ReadFile(posted)));
  struct stat st{};
  ASSERT_EQ(stat(accepted.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the dumped file and
  // the service's dump directory are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(service_dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  pb::Transaction tx;
  ASSERT_TRUE(tx.ParseFromString(ReadFile(accepted)));
  // Ties the dumped file to this very request: the ID in the service's answer must be the one the
  // chain accepted.
  EXPECT_NE(created.find("TxID:" + common::Hex(tx.txid())), std::string::npos);
  // The same transaction (map entries may be written in another order).
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(tx, posted_tx));

  auto from_file = RunTool({TROVEXACON_TX_BIN, accepted});
  EXPECT_EQ(from_file.status, 0) << from_file.out << from_file.err;
  EXPECT_NE(from_file.out.find("txid: " + common::Hex(tx.txid()) + " (matches the id)"),
            std::string::npos)
      << from_file.out;
  EXPECT_NE(from_file.out.find("message JSON: {\"txid\":"), std::string::npos);
  EXPECT_NE(from_file.out.find("signer initiator_signs[0]: " + accounts.writer.address),
            std::string::npos)
      << from_file.out;
  EXPECT_NE(from_file.out.find("result: every check passed"), std::string::npos);
  // The closing newline is white space, which the hex form skips. The message is serialized again
  // here, so its bytes may differ from the file's in map order, yet the report must be identical.
  auto from_stdin = RunTool({TROVEXACON_TX_BIN, "--hex"}, common::Hex(tx.SerializeAsString()) + "\n");
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.out;
  EXPECT_EQ(from_stdin.out, from_file.out);

  // The changes below take element 0 of both lists, which must exist before it is touched.
  ASSERT_GT(tx.auth_require_signs_size(), 0);
  ASSERT_GT(tx.tx_outputs_size(), 0);
  // Each part in `named` must occur within a single FAILED line, but different parts may be found
  // in different lines.
  struct Tamper {
    const char* name;
    std::function<void(pb::Transaction&)> change;
    std::vector<std::string> named;  // parts of the FAILED lines expected
  };
  // Another account's key, and its valid signature over the transaction's digest.
  auto suite = crypto::NewXchainCryptoClient();
  const auto other_account = suite->RetrieveAccountByMnemonic(other.mnemonic, 1).value();
  const std::string other_key = other_account.JsonPublicKey;
  pb::SignatureInfo other_sig;
  other_sig.set_publickey(other_key);
  // The signature covers the untouched transaction's digest and so verifies under its own key.
  // What is left to fail in the copy that carries it is the signer's address, which the
  // auth_require entry does not name, and the ID.
  other_sig.set_sign(suite
                         ->SignECDSA(suite->GetEcdsaPrivateKeyFromJsonStr(
                                              other_account.JsonPrivateKey)
                                         .value(),
                                     wire::MakeTxDigestHash(tx).value())
                         .value());
  // The digest leaves the signatures out while the ID covers them, so changing a signature breaks
  // the ID, and changing the description breaks both the signatures and the ID. Amounts are
  // big-endian bytes, so appending 0x01 multiplies by 256 and adds 1: an amount of 100 (0x64)
  // would become 0x6401, or 25601.
  const Tamper tampers[] = {
      {"description changed",
       [](pb::Transaction& t) { t.set_desc("tampered"); },
       {"is not the transaction's ID", "initiator_signs[0]: signature does not verify"}},
      {"txid replaced",
       [](pb::Transaction& t) { t.set_txid(std::string(32, '\x01')); },
       {"txid 0101"}},
      {"signature byte flipped",
       [](pb::Transaction& t) {
         std::string* sig = t.mutable_auth_require_signs(0)->mutable_sign();
         (*sig)[sig->size() - 1] ^= 0x01;
       },
       {"auth_require_signs[0]: signature does not verify", "is not the transaction's ID"}},
      {"another account's public key",
       [&](pb::Transaction& t) { t.mutable_initiator_signs(0)->set_publickey(other_key); },
       {"initiator_signs[0]: signature does not verify"}},
      {"auth_require entry signed by another account",
       [&](pb::Transaction& t) { *t.mutable_auth_require_signs(0) = other_sig; },
       {"auth_require_signs[0]: signer " + other.address + " does not match auth_require entry",
        "is not the transaction's ID"}},
      {"output raised",
       [](pb::Transaction& t) { t.mutable_tx_outputs(0)->mutable_amount()->append("\x01"); },
       {"but outputs to", "is not the transaction's ID"}},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    // A new copy for each case keeps the faults from piling up, so the expected lines can come
    // only from this change.
    pb::Transaction copy = tx;
    t.change(copy);
    const std::string path = chain.dir() + "/tampered.pb";
    WriteFile(path, copy.SerializeAsString());
    auto run = RunTool({TROVEXACON_TX_BIN, path});
    // Status 1 means that a check failed; an unreadable file gives 2, so that kind of mistake
    // cannot pass for a detected fault.
    EXPECT_EQ(run.status, 1) << run.out;
    for (const auto& part : t.named) {
      bool found = false;
      // Looks at each FAILED line from its marker up to the newline, so that text in the message
      // JSON or a signer line does not count as a named fault.
      for (size_t at = run.out.find("FAILED: "); at != std::string::npos;
           at = run.out.find("FAILED: ", at + 1)) {
        found = found || run.out.substr(at, run.out.find('\n', at) - at).find(part) !=
                             std::string::npos;
      }
      EXPECT_TRUE(found) << part << "\n" << run.out;
    }
  }

  // Bytes that do not decode are reported like a failed check, on standard output with status 1,
  // whereas a file that is not there ends in status 2.
  const std::string cut = chain.dir() + "/cut.pb";
  WriteFile(cut, ReadFile(accepted).substr(0, 40));
  auto truncated = RunTool({TROVEXACON_TX_BIN, cut});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_NE(truncated.out.find("FAILED: the bytes do not decode"), std::string::npos)
      << truncated.out;
  EXPECT_EQ(RunTool({TROVEXACON_TX_BIN, chain.dir() + "/missing.pb"}).status, 2);
}

// Under compliance checks the endorser signs too and the version selects the JSON digest
// rules: what the chain accepted still checks out, in both suites.
TEST(TxToolOnChainTest, EndorsedTransactionChecksOut) {
  for (bool gm : {false, true}) {
    SCOPED_TRACE(gm ? "gm" : "xchain");
    testing::LocalChainAccounts accounts;
    accounts.gm = gm;
    accounts.writer = devchain::e2e::NewTestAccount(gm);
    accounts.query = devchain::e2e::NewTestAccount(gm);
    accounts.compliance = true;
    accounts.fee = true;
    accounts.version = 1;
    // Declared inside the loop so that one suite's chain and service are gone before the next pass
    // starts its own; the service's port is fixed.
    testing::LocalChain chain(accounts);
    const std::string dump = chain.dir() + "/chain-tx";
    ASSERT_TRUE(chain.Start({"--tx-dump-dir", dump}));
    const std::string created = chain.Create("crate-11", "figs");
    ASSERT_EQ(created.rfind("data:", 0), 0u) << created << chain.Logs();
    const std::string accepted = OnlyFile(dump, "-accepted.pb");
    ASSERT_FALSE(accepted.empty());
    auto run = RunTool({TROVEXACON_TX_BIN, accepted});
    // Status 0 also rules out open questions, which would give 3.
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("version: 1, JSON digest rules"), std::string::npos) << run.out;
    // Index 1 exists only if a second signature is in the list, so this shows that the endorser's
    // signing left its mark.
    EXPECT_NE(run.out.find("signer auth_require_signs[1]: "), std::string::npos) << run.out;
  }
}

// Compliance checks without the fee: the endorser signs first and has no auth_require entry of
// its own, the layout prescribed for it. The chain accepts it and so does the tool.
TEST(TxToolOnChainTest, EndorsedWithoutFeeChecksOut) {
  testing::LocalChainAccounts accounts;
  accounts.writer = devchain::e2e::NewTestAccount(false);
  accounts.query = devchain::e2e::NewTestAccount(false);
  accounts.compliance = true;
  accounts.fee = false;
  accounts.version = 1;
  testing::LocalChain chain(accounts);
  const std::string dump = chain.dir() + "/chain-tx";
  ASSERT_TRUE(chain.Start({"--tx-dump-dir", dump}));
  const std::string created = chain.Create("crate-12", "pears");
  ASSERT_EQ(created.rfind("data:", 0), 0u) << created << chain.Logs();
  const std::string accepted = OnlyFile(dump, "-accepted.pb");
  ASSERT_FALSE(accepted.empty());
  pb::Transaction tx;
  ASSERT_TRUE(tx.ParseFromString(ReadFile(accepted)));
  // Two signatures stand against one entry. Matched by position, entry 0 would meet the endorser's
  // signature and fail; the tool has to look for the entry's address anywhere in the list.
  ASSERT_EQ(tx.auth_require_signs_size(), 2);
  ASSERT_EQ(tx.auth_require_size(), 1);
  auto run = RunTool({TROVEXACON_TX_BIN, accepted});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  // This text also begins the result line printed when there are notes, so it does not show that
  // there were none.
  EXPECT_NE(run.out.find("result: every check passed"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tools
