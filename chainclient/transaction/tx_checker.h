// The one transaction checker: what a node checks from the bytes it receives, independently of
// the code that built the transaction. Digest and ID recomputed, every signature verified
// against its public key JSON, the initiator and every auth_require entry backed by a signer
// (a contract account by a signer it allows), inputs and outputs balanced. The local chain
// refuses with the code of the first finding; the tests and trovexacon-tx report them all.
// Also the rules those checks rest on (the contract-account name, the parts of an
// auth_require entry, a signature's signer). Stateless free functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "crypto/public_key.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xledger.pb.h"

namespace chainclient {

// The most signatures each list of one transaction, and the most auth_require entries, that
// are accepted. Each signature costs a verification; a transaction with more is refused
// before any is verified. Our client makes one or two of each.
inline constexpr int kMaxSignaturesPerList = 64;
inline constexpr int kMaxAuthRequireEntries = 64;

// What a finding is about; the local chain maps each to its refusal code.
enum class TxRule {
  kMalformed,      // undecodable, or a part that cannot be accepted as it stands
  kChain,          // the TxStatus names another chain
  kVersion,        // a transaction version outside 0 to 3
  kDigest,         // the digest or the ID cannot be computed
  kSignature,      // a signature that does not verify, or its key that cannot be read
  kSigner,         // the initiator or an auth_require entry without its signature
  kAccountSigner,  // a contract account backed by no signer it allows
  kId,             // txid is not the recomputed ID, or the TxStatus's txid differs from it
  kStatus,         // a TxStatus that is not UNCONFIRM
  kBalance,        // the inputs do not sum to the outputs
  // Not a fault: a question only the chain can answer (who may sign for a contract account),
  // left open when accounts_undecided asks for that.
  kUndecided,
};

struct TxFinding {
  TxRule rule;
  std::string text;
};

// The defaults are the client's view: how our client lays a transaction out. The local chain
// sets the node's view (its chain, its contract accounts, its own reading of outputs).
struct TxCheckOptions {
  // The sum of the input amounts must equal the sum of the output amounts.
  bool require_balance = true;
  // auth_require_signs[i] is signed by the address of auth_require[i], as our client signs.
  // False: each entry's address has signed anywhere in auth_require_signs, as a node takes it.
  bool auth_signs_by_position = true;
  // With auth_signs_by_position: one auth_require_signs entry per auth_require entry (false
  // allows fewer, as when further signers named in otherAuthRequire have not signed yet).
  bool require_all_auth_signs = true;
  // A TxStatus must be UNCONFIRM.
  bool require_unconfirmed = true;

  // When set, a TxStatus must name this chain.
  std::optional<std::string_view> chain;
  // Whether `address` may sign for the contract account `account`. When unset, the
  // transaction's own auth_require entries ("account/address") say who signs for its
  // initiator, and an entry's account part is taken as it stands.
  std::function<bool(std::string_view account, std::string_view address)> allows;
  // With `allows` unset, for a contract-account initiator that none of its signers is paired
  // with in the transaction's own entries: true leaves the question open, one kUndecided
  // finding per signer, where false finds no signer of the account. Such a finding never
  // ends the walk.
  bool accounts_undecided = false;
  // False for a body still to be endorsed: no txid and no signatures yet, and none allowed.
  bool signed_tx = true;
  // A node's own reading of each output (its amount type and limits); a text refuses it.
  std::function<std::optional<std::string>(int index, const pb::TxOutput& output)> output_rule;
  // Stop at the first finding.
  bool first_only = false;
  // How a signature's public key text is read (when unset, afresh for every signature). A
  // verifier that meets the same signers again may hand out the keys it has read before;
  // every signature is verified either way.
  std::function<common::Result<crypto::PublicKey>(std::string_view key_json)> public_key;
};

// Every finding in a fixed order (the order in which a node refuses); empty when sound.
std::vector<TxFinding> FindTxFaults(const pb::Transaction& tx, const TxCheckOptions& options = {});
// A PostTx request as the node receives it: the transaction's checks, plus the chain, the
// TxStatus's txid (when it carries one) equal to the transaction's, and status UNCONFIRM.
std::vector<TxFinding> FindTxFaults(const pb::TxStatus& status, const TxCheckOptions& options = {});

// The findings' texts, for tests and trovexacon-tx.
std::vector<std::string> CheckTransaction(const pb::Transaction& tx,
                                          const TxCheckOptions& options = {});
// The same for the binary form of a pb.Transaction; undecodable bytes are a problem.
std::vector<std::string> CheckTransactionBytes(std::string_view bytes,
                                               const TxCheckOptions& options = {});
// The same for the binary form of a pb.TxStatus, as a PostTx request carries it.
std::vector<std::string> CheckPostTxRequestBytes(std::string_view bytes,
                                                 const TxCheckOptions& options = {});

// The address part of an auth_require entry: the text after the last "/", or
// the whole entry.
std::string AuthRequireAddress(std::string_view entry);
// The contract-account part: the text before the last "/", or empty.
std::string AuthRequireAccount(std::string_view entry);

// The contract-account name rule: "XC" and sixteen ASCII digits at the start (the rest,
// such as "@chain", is not examined).
bool IsContractAccountName(std::string_view name);

// The address of the key that made `sig` over `digest`; an error when the public key
// cannot be read, the signature does not verify, or the key has no address.
common::Result<std::string> SignerAddress(const pb::SignatureInfo& sig, std::string_view digest);
// The same with `key`, the outcome of reading sig.publickey().
common::Result<std::string> SignerAddress(const common::Result<crypto::PublicKey>& key,
                                          const pb::SignatureInfo& sig, std::string_view digest);

}  // namespace chainclient
