// The local chain node and endorser: pre-execution with UTXO selection, UTXO selection,
// transaction acceptance and the endorser's two requests, over one in-memory ledger, kept in
// a store on disk when the options name a state directory (see ledger_store.h): then the
// chain continues where it stopped, and a transaction is answered as accepted only once it
// is on disk.
// A Node is shared by every gRPC thread: all public methods are thread-safe. Signatures are
// verified outside the ledger lock; every check against the ledger and the change that
// follows it happen under the lock, so a transaction is applied whole or not at all.
// The endorser's private key lives inside and is wiped when the node is destroyed.
//
// Compliance checks: the endorser checks a fee transaction (the Fee of a "ComplianceCheck"
// request) like any posted one and applies it to the ledger before it signs the main body, so
// the main transaction may spend the fee transaction's change; the fee stays paid even when
// the main transaction is then refused or never posted.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "devchain/amount.h"
#include "devchain/genesis.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xendorser.pb.h"

namespace devchain {

// How a refused call is reported to the gRPC layer; the code becomes the RPC status.
enum class RefusalKind { kInvalidArgument, kNotFound, kFailedPrecondition };
struct Refusal {
  RefusalKind kind;
  std::string message;
};
template <typename T>
using NodeResult = std::expected<T, Refusal>;

struct PostVerdict {
  pb::XChainErrorEnum code = pb::SUCCESS;
  std::string reason;  // empty on success
};

struct NodeOptions {
  NodeOptions() = default;
  explicit NodeOptions(std::chrono::milliseconds lock) : utxo_lock(lock) {}
  // Outputs handed out by a selection are not handed out again for this long, unless the
  // transaction that spends them is posted first, or refused with signatures by their owner.
  std::chrono::milliseconds utxo_lock{5000};
  // Where the ledger is kept on disk; empty keeps it in memory only. A new directory is
  // started from the genesis; an existing one must have been made from the same genesis.
  std::string state_dir;
};

struct AnsweredCreate;
struct AuditReport;
struct StoreStats;

class Node {
 public:
  static common::Result<std::unique_ptr<Node>> Create(const Genesis& genesis,
                                                      NodeOptions options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeResult<pb::PreExecWithSelectUTXOResponse> PreExecWithSelectUtxo(
      const pb::PreExecWithSelectUTXORequest& request);
  NodeResult<pb::UtxoOutput> SelectUtxo(const pb::UtxoInput& request);
  // Accepts the transaction only when every check passes; otherwise changes nothing. Codes:
  // TX_DUPLICATE_ERROR (already applied), BLOCKCHAIN_NOTEXIST, TX_VERSION_INVALID_ERROR (not
  // 0..3), VALIDATE_ERROR (malformed), TX_SIGN_ERROR (a signature that does not verify over the
  // recomputed digest, or an initiator / auth_require address without a signature),
  // RWACL_INVALID_ERROR (a contract account signed for by an address it does not allow),
  // TX_VERIFICATION_ERROR (txid is not the recomputed ID; the contract refuses on re-run),
  // UTXOVM_NOT_FOUND_ERROR (input not unspent or not as recorded), UTXO_SIGN_ERROR (input of
  // an owner who does not sign), INPUT_OUTPUT_NOT_EQUAL_ERROR, RWSET_INVALID_ERROR (stale read
  // or a read/write set other than the re-run's), GAS_NOT_ENOUGH_ERROR (fee to "$" below gas).
  // Signatures beyond those auth_require asks for are allowed when they verify.
  PostVerdict PostTx(const pb::TxStatus& status);
  // The same without waiting: `answer` gets the verdict exactly once, on this thread, or for an
  // accepted transaction of a chain with a store on the store's writer thread once it is on
  // disk (so it must be short and must not call the node's posts).
  void PostTx(const pb::TxStatus& status, std::function<void(const PostVerdict&)> answer);
  NodeResult<pb::EndorserResponse> EndorserCall(const pb::EndorserRequest& request);

  // Inspection, for the program's log and for tests.
  const std::string& chain() const;
  const std::string& genesis_txid() const;
  std::optional<std::string> endorser_address() const;
  bool HasTx(const std::string& txid) const;
  Amount BalanceOf(const std::string& owner) const;
  size_t TxCount() const;
  // The store's syncs so far, when the chain keeps a store.
  std::optional<StoreStats> store_stats() const;
  // Checks the store against its accepted transactions (see ledger_audit.h); needs a store.
  common::Result<AuditReport> Audit(const Genesis& genesis,
                                    const std::vector<AnsweredCreate>& answered) const;

 private:
  struct State;
  explicit Node(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The name of a result code as the node's clients print it, or its number.
std::string ErrorName(pb::XChainErrorEnum code);

}  // namespace devchain
