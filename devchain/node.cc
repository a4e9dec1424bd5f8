#include "devchain/node.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "crypto/crypto_client.h"
#include "devchain/contract.h"
#include "devchain/genesis_state.h"
#include "devchain/ledger.h"
#include "devchain/ledger_audit.h"
#include "devchain/ledger_store.h"
#include "devchain/tx_checks.h"
#include "wire/message_json.h"
#include "wire/txhash/txhash.h"

namespace devchain {
namespace {

using Clock = std::chrono::steady_clock;

Refusal Invalid(std::string m) { return Refusal{RefusalKind::kInvalidArgument, std::move(m)}; }
Refusal NotFound(std::string m) { return Refusal{RefusalKind::kNotFound, std::move(m)}; }
Refusal Precondition(std::string m) {
  return Refusal{RefusalKind::kFailedPrecondition, std::move(m)};
}

PostVerdict Refuse(pb::XChainErrorEnum code, std::string reason) {
  return PostVerdict{code, std::move(reason)};
}

// Selection locks are looked up for every output a selection passes over, so they are hashed
// rather than ordered.
struct OutPointHash {
  using is_transparent = void;
  size_t operator()(OutPointRef at) const {
    return std::hash<std::string_view>{}(at.txid) ^
           (static_cast<size_t>(at.offset) * 0x9e3779b97f4a7c15u);
  }
};
struct OutPointEqual {
  using is_transparent = void;
  bool operator()(OutPointRef a, OutPointRef b) const {
    return a.offset == b.offset && a.txid == b.txid;
  }
};

// Starts a post with a callback and waits until the callback has had its verdict.
template <typename Start>
PostVerdict WaitForVerdict(Start&& start) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PostVerdict> verdict;
  start(std::function<void(const PostVerdict&)>([&](const PostVerdict& v) {
    std::lock_guard lock(mu);
    verdict = v;
    cv.notify_one();
  }));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return verdict.has_value(); });
  return *verdict;
}

std::string DescribeOutPoint(OutPointRef at) {
  return common::Hex(at.txid) + ":" + std::to_string(at.offset);
}

// Field-for-field equality of what a transaction claims (`a`) and what the re-run produced
// (`b`), at a fraction of the cost of comparing encodings. The re-run's messages carry no
// unknown fields but those a call copied from `a` itself, so equal known fields and equal
// encoded sizes mean equal unknown fields too: the two encode alike.
bool SameMessage(const pb::TxInputExt& a, const pb::TxInputExt& b) {
  return a.bucket() == b.bucket() && a.key() == b.key() && a.ref_txid() == b.ref_txid() &&
         a.ref_offset() == b.ref_offset() && a.ByteSizeLong() == b.ByteSizeLong();
}
bool SameMessage(const pb::TxOutputExt& a, const pb::TxOutputExt& b) {
  return a.bucket() == b.bucket() && a.key() == b.key() && a.value() == b.value() &&
         a.ByteSizeLong() == b.ByteSizeLong();
}
bool SameMessage(const pb::InvokeRequest& a, const pb::InvokeRequest& b) {
  if (a.module_name() != b.module_name() || a.contract_name() != b.contract_name() ||
      a.method_name() != b.method_name() || a.amount() != b.amount() ||
      a.args_size() != b.args_size() || a.resource_limits_size() != b.resource_limits_size()) {
    return false;
  }
  for (const auto& [key, value] : b.args()) {
    auto it = a.args().find(key);
    if (it == a.args().end() || it->second != value) return false;
  }
  for (int i = 0; i < a.resource_limits_size(); ++i) {
    if (a.resource_limits(i).type() != b.resource_limits(i).type() ||
        a.resource_limits(i).limit() != b.resource_limits(i).limit()) {
      return false;
    }
  }
  return a.ByteSizeLong() == b.ByteSizeLong();
}
template <typename M>
bool SameFields(const google::protobuf::RepeatedPtrField<M>& a, const std::vector<M>& b) {
  if (a.size() != static_cast<int>(b.size())) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (!SameMessage(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

struct Node::State {
  NodeOptions options;
  std::string chain;
  std::string genesis_txid;
  AccountSigners accounts;
  SignerKeys signer_keys;  // the public keys of the signers seen so far

  // The endorser, when the genesis names one.
  std::unique_ptr<crypto::CryptoClient> endorser_suite;
  std::optional<crypto::PrivateKey> endorser_key;
  std::string endorser_public_key;
  std::string endorser_address;
  Amount endorser_fee = 0;
  std::string endorser_fee_address;

  // Guards everything below: held shared while calls only read the ledger (pre-executions,
  // selections, the checks before a post), so that a long contract run does not hold up the
  // others, and exclusively while a transaction is checked against the ledger and applied.
  mutable std::shared_mutex mu;
  Ledger ledger;
  // The ledger on disk, when the chain keeps one; every change to `ledger` is queued to it
  // under `mu`, in the order of the changes.
  std::unique_ptr<LedgerStore> store;
  // The selections' own lock: with `mu` shared, it orders the readers' changes to the locks.
  std::mutex selection_mu;
  std::unordered_map<OutPoint, Clock::time_point, OutPointHash, OutPointEqual> locked_until;

  // Picks unspent, unlocked outputs of `owner` until they cover `need`, and locks them.
  // Called with `mu` shared and `selection_mu` held.
  NodeResult<pb::UtxoOutput> SelectLocked(const std::string& owner, Amount need) {
    pb::UtxoOutput out;
    Amount total = 0;
    const auto now = Clock::now();
    std::vector<OutPoint> picked;
    if (need > 0) {
      // Selection holds the ledger lock: visit outputs only until the need is covered.
      ledger.VisitUtxosOf(owner, [&](const Utxo& u) {
        if (auto it = locked_until.find(u.at); it != locked_until.end() && it->second > now) {
          return true;
        }
        if (u.amount == 0) return true;
        total += u.amount;
        picked.push_back(u.at);
        auto* item = out.add_utxolist();
        item->set_amount(AmountToBytes(u.amount));
        item->set_toaddr(u.owner);
        item->set_reftxid(u.at.txid);
        item->set_refoffset(u.at.offset);
        return total < need;
      });
      if (total < need) {
        return std::unexpected(Precondition("NOT_ENOUGH_UTXO_ERROR: " + owner + " has " +
                                            AmountToDecimal(total) + " spendable, needs " +
                                            AmountToDecimal(need)));
      }
    }
    // Selections that are never posted would otherwise leave their locks behind for good.
    if (locked_until.size() > 4096) {
      std::erase_if(locked_until, [&](const auto& entry) { return entry.second <= now; });
    }
    for (const auto& at : picked) locked_until[at] = now + options.utxo_lock;
    out.set_totalselected(AmountToDecimal(total));
    return out;
  }

  // Releases the selection locks of the inputs whose owners sign the transaction. A refused
  // post by anyone else must not free outputs that another client's pending write holds.
  void UnlockSignedInputs(const pb::Transaction& tx, const std::set<std::string>& signers) {
    for (const auto& in : tx.tx_inputs()) {
      const OutPointRef at(in.ref_txid(), in.ref_offset());
      const Utxo* u = ledger.FindUtxo(at);
      if (u != nullptr && !signers.contains(u->owner)) continue;
      if (auto it = locked_until.find(at); it != locked_until.end()) locked_until.erase(it);
    }
  }

  // Everything a posted transaction must satisfy against the current ledger. Lock held.
  PostVerdict CheckAgainstLedger(const pb::Transaction& tx, const TxFacts& facts) const {
    const auto duplicate = [&] {
      return Refuse(pb::TX_DUPLICATE_ERROR, "the transaction is already on the chain");
    };
    if (!tx.txid().empty() && ledger.AppliedTx(tx.txid())) return duplicate();
    // A transaction of an earlier run of a stored chain is looked up in the store only when
    // it could be one: a transaction applied before has spent its inputs, so one whose inputs
    // are all unspent is new. This spares the common post a look-up in the store.
    const auto earlier = [&] { return !tx.txid().empty() && ledger.HasTx(tx.txid()); };
    if (tx.tx_inputs_size() == 0 && earlier()) return duplicate();
    Amount in_total = 0;
    std::set<OutPointRef, OutPointLess> seen;
    for (int i = 0; i < tx.tx_inputs_size(); ++i) {
      const auto& in = tx.tx_inputs(i);
      const OutPointRef at(in.ref_txid(), in.ref_offset());
      if (!seen.insert(at).second) {
        return Refuse(pb::UTXOVM_NOT_FOUND_ERROR, "input " + DescribeOutPoint(at) + " spent twice");
      }
      const Utxo* u = ledger.FindUtxo(at);
      if (u == nullptr) {
        if (earlier()) return duplicate();
        return Refuse(pb::UTXOVM_NOT_FOUND_ERROR,
                      "input " + DescribeOutPoint(at) + " is not unspent");
      }
      auto amount = AmountFromBytes(in.amount());
      if (u->owner != in.from_addr() || !amount || *amount != u->amount ||
          in.frozen_height() != 0) {
        return Refuse(pb::UTXOVM_NOT_FOUND_ERROR,
                      "input " + DescribeOutPoint(at) + " does not match the unspent output");
      }
      if (!facts.authorized.contains(u->owner)) {
        return Refuse(pb::UTXO_SIGN_ERROR, "input " + DescribeOutPoint(at) + " belongs to " +
                                               u->owner + ", who does not sign this transaction");
      }
      // A genesis may hand out outputs whose sum exceeds 128 bits; a wrapped sum could then
      // equal a smaller output total and silently burn the rest.
      auto sum = AddAmounts(in_total, u->amount);
      if (!sum) {
        return Refuse(pb::INPUT_OUTPUT_NOT_EQUAL_ERROR, "inputs exceed the largest amount");
      }
      in_total = *sum;
    }
    if (in_total != facts.outputs_total) {
      return Refuse(pb::INPUT_OUTPUT_NOT_EQUAL_ERROR, "inputs " + AmountToDecimal(in_total) +
                                                          " != outputs " +
                                                          AmountToDecimal(facts.outputs_total));
    }
    for (const auto& r : tx.tx_inputs_ext()) {
      const VersionedValue* v = ledger.Get(r.bucket(), r.key());
      const OutPoint current = v ? v->version : OutPoint{};
      if (current.txid != r.ref_txid() || current.offset != r.ref_offset()) {
        return Refuse(pb::RWSET_INVALID_ERROR,
                      "the read of " + r.bucket() + "/" + r.key() + " is no longer current");
      }
    }
    // Run the calls again with the verified identities: the write set and the gas must be
    // exactly what the transaction claims.
    Caller caller{tx.initiator(), {tx.auth_require().begin(), tx.auth_require().end()}};
    auto ex = Execute(ledger, tx.contract_requests(), caller);
    if (!ex) return Refuse(pb::TX_VERIFICATION_ERROR, ex.error().text());
    if (ex->refused) {
      const auto& last = ex->responses.back();
      return Refuse(pb::TX_VERIFICATION_ERROR, "the contract refuses the call: status " +
                                                   std::to_string(last.status()) + " " +
                                                   last.message());
    }
    if (!SameFields(tx.tx_inputs_ext(), ex->reads) ||
        !SameFields(tx.tx_outputs_ext(), ex->writes)) {
      return Refuse(pb::RWSET_INVALID_ERROR, "read or write set differs from the execution");
    }
    if (!SameFields(tx.contract_requests(), ex->requests)) {
      return Refuse(pb::TX_VERIFICATION_ERROR, "contract_requests differ from the execution");
    }
    if (facts.fee_paid < static_cast<Amount>(ex->gas)) {
      return Refuse(pb::GAS_NOT_ENOUGH_ERROR, "fee " + AmountToDecimal(facts.fee_paid) +
                                                  " does not cover gas " + std::to_string(ex->gas));
    }
    return {};
  }

  // Stateless checks, then the ledger checks and the change under the lock.
  // With a store, an accepted transaction is answered only once it is on disk: `answer` runs
  // here for a refusal or a ledger in memory, else on the store's writer thread once the sync
  // that carried it is done. The ledger in memory (which the calls read) has it from the
  // moment it is applied, and whatever builds on it is queued behind it.
  void CheckAndApply(const pb::TxStatus& status, std::function<void(const PostVerdict&)> answer) {
    TxFacts facts;
    CheckSettings settings{chain, &accounts, true, &signer_keys};
    PostVerdict v = CheckWithoutLedger(status, settings, &facts);
    // The writes are made ready before the lock is taken; a refused transaction drops them.
    std::optional<StoreBatch> batch;
    if (store && v.code == pb::SUCCESS) {
      batch.emplace();
      batch->PutTx(status.tx());
    }
    {
      std::lock_guard lock(mu);
      // Only signatures that verified say who speaks for the transaction.
      if (v.code == pb::SUCCESS) {
        UnlockSignedInputs(status.tx(), facts.authorized);
        v = CheckAgainstLedger(status.tx(), facts);
      }
      if (v.code == pb::SUCCESS) ledger.Apply(status.tx());
      if (v.code == pb::SUCCESS && batch) {
        batch->PutSequence(status.tx().txid(), ledger.TxCount());
        store->Queue(std::move(*batch), [answer = std::move(answer)](const common::Status& st) {
          if (!st) StopOnStoreFailure(st.error());
          answer(PostVerdict{});
        });
        return;
      }
    }
    answer(v);
  }

  PostVerdict CheckAndApply(const pb::TxStatus& status) {
    return WaitForVerdict([&](auto answer) { CheckAndApply(status, std::move(answer)); });
  }

  // The ledger in memory is ahead of the one on disk once a write fails, and other calls have
  // read it: the only sound way on is a restart from the store.
  [[noreturn]] static void StopOnStoreFailure(const common::Error& e) {
    common::LogLine("trovexacon-devchain: " + e.text() +
                    "; stopping, a restart continues from what is on disk");
    std::_Exit(1);
  }

  NodeResult<pb::PreExecWithSelectUTXOResponse> PreExec(
      const pb::PreExecWithSelectUTXORequest& request) {
    if (request.bcname() != chain) {
      return std::unexpected(NotFound("BLOCKCHAIN_NOTEXIST: chain '" + request.bcname() + "'"));
    }
    if (request.totalamount() < 0) return std::unexpected(Invalid("negative totalAmount"));
    const pb::InvokeRPCRequest& rpc = request.request();
    if (!rpc.bcname().empty() && rpc.bcname() != chain) {
      return std::unexpected(NotFound("BLOCKCHAIN_NOTEXIST: chain '" + rpc.bcname() + "'"));
    }
    Caller caller{rpc.initiator(), {rpc.auth_require().begin(), rpc.auth_require().end()}};
    pb::PreExecWithSelectUTXOResponse reply;
    reply.mutable_header();
    reply.set_bcname(chain);
    std::shared_lock lock(mu);
    auto ex = Execute(ledger, rpc.requests(), caller);
    if (!ex) return std::unexpected(NotFound(ex.error().text()));
    auto* resp = reply.mutable_response();
    for (auto& r : ex->reads) *resp->add_inputs() = std::move(r);
    for (auto& w : ex->writes) *resp->add_outputs() = std::move(w);
    for (auto& q : ex->requests) *resp->add_requests() = std::move(q);
    for (auto& c : ex->responses) *resp->add_responses() = std::move(c);
    resp->set_gas_used(ex->gas);
    if (ex->refused) return reply;  // the client stops at the refusal; nothing to pay for
    const Amount need = static_cast<Amount>(request.totalamount()) + static_cast<Amount>(ex->gas);
    std::lock_guard selecting(selection_mu);
    auto selected = SelectLocked(request.address(), need);
    if (!selected) return std::unexpected(selected.error());
    *reply.mutable_utxooutput() = std::move(*selected);
    return reply;
  }
};

Node::Node(std::unique_ptr<State> state) : s_(std::move(state)) {}
Node::~Node() = default;

common::Result<std::unique_ptr<Node>> Node::Create(const Genesis& genesis, NodeOptions options) {
  auto s = std::make_unique<State>();
  s->options = options;
  s->chain = genesis.chain;
  s->genesis_txid = GenesisTxid(genesis.chain);
  if (!options.state_dir.empty()) {
    auto store = LedgerStore::Open(options.state_dir);
    if (!store) return std::unexpected(store.error());
    s->store = std::move(*store);
  }
  if (s->store && !s->store->fresh()) {
    if (auto loaded = s->store->Load(GenesisFingerprint(genesis), s->ledger, s->accounts);
        !loaded) {
      return std::unexpected(loaded.error());
    }
  } else {
    for (const auto& a : genesis.accounts) {
      s->accounts[a.name].insert(a.signers.begin(), a.signers.end());
    }
    StoreBatch batch;
    ApplyGenesis(genesis, s->ledger, s->store ? &batch : nullptr);
    if (s->store) {
      for (const auto& [name, signers] : s->accounts) batch.PutAccount(name, signers);
      if (auto written =
              s->store->WriteGenesis(std::move(batch), genesis.chain, GenesisFingerprint(genesis));
          !written) {
        return std::unexpected(written.error());
      }
    }
  }
  if (genesis.endorser) {
    const auto& e = *genesis.endorser;
    s->endorser_suite = e.gm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
    auto account = s->endorser_suite->RetrieveAccountByMnemonic(e.mnemonic, e.language);
    if (!account) return common::Fail("endorser mnemonic", account.error());
    auto key = s->endorser_suite->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
    if (!key) return common::Fail("endorser key", key.error());
    if (!e.address.empty() && e.address != account->Address) {
      return common::Fail("the endorser mnemonic gives address " + account->Address + ", not " +
                          e.address);
    }
    s->endorser_key.emplace(std::move(*key));
    s->endorser_public_key = account->JsonPublicKey;
    s->endorser_address = account->Address;
    s->endorser_fee = e.fee;
    s->endorser_fee_address = e.fee_address;
  }
  return std::unique_ptr<Node>(new Node(std::move(s)));
}

NodeResult<pb::PreExecWithSelectUTXOResponse> Node::PreExecWithSelectUtxo(
    const pb::PreExecWithSelectUTXORequest& request) {
  return s_->PreExec(request);
}

NodeResult<pb::UtxoOutput> Node::SelectUtxo(const pb::UtxoInput& request) {
  if (request.bcname() != s_->chain) {
    return std::unexpected(NotFound("BLOCKCHAIN_NOTEXIST: chain '" + request.bcname() + "'"));
  }
  auto need = AmountFromDecimal(request.totalneed());
  if (!need) return std::unexpected(Invalid("totalNeed '" + request.totalneed() + "'"));
  std::shared_lock lock(s_->mu);
  std::lock_guard selecting(s_->selection_mu);
  return s_->SelectLocked(request.address(), *need);
}

PostVerdict Node::PostTx(const pb::TxStatus& status) {
  return WaitForVerdict([&](auto answer) { PostTx(status, std::move(answer)); });
}

void Node::PostTx(const pb::TxStatus& status, std::function<void(const PostVerdict&)> answer) {
  {
    // A repeated post is answered before the costly signature checks. (One of an earlier run
    // of a stored chain is found under the lock below, after them.)
    std::shared_lock lock(s_->mu);
    if (status.has_tx() && !status.tx().txid().empty() &&
        s_->ledger.AppliedTx(status.tx().txid())) {
      lock.unlock();
      answer(Refuse(pb::TX_DUPLICATE_ERROR, "the transaction is already on the chain"));
      return;
    }
  }
  s_->CheckAndApply(status, std::move(answer));
}

NodeResult<pb::EndorserResponse> Node::EndorserCall(const pb::EndorserRequest& request) {
  if (!s_->endorser_key) return std::unexpected(Precondition("this chain has no endorser"));
  if (request.bcname() != s_->chain) {
    return std::unexpected(NotFound("BLOCKCHAIN_NOTEXIST: chain '" + request.bcname() + "'"));
  }
  pb::EndorserResponse reply;
  reply.mutable_header();
  reply.set_responsename(request.requestname());
  reply.set_endorseraddress(s_->endorser_address);

  if (request.requestname() == "PreExecWithFee") {
    pb::PreExecWithSelectUTXORequest pre;
    if (auto st = wire::FromMessageJson(request.requestdata(), &pre); !st) {
      return std::unexpected(Invalid("RequestData: " + st.error().text()));
    }
    auto resp = s_->PreExec(pre);
    if (!resp) return std::unexpected(resp.error());
    auto json = wire::ToMessageJson(*resp);
    if (!json) return std::unexpected(Invalid(json.error().text()));
    reply.set_responsedata(*json);
    return reply;
  }

  if (request.requestname() != "ComplianceCheck") {
    return std::unexpected(Invalid("unknown request name '" + request.requestname() + "'"));
  }
  pb::TxStatus body;
  if (auto st = wire::FromMessageJson(request.requestdata(), &body); !st) {
    return std::unexpected(Invalid("RequestData: " + st.error().text()));
  }
  if (body.bcname().empty()) body.set_bcname(request.bcname());

  // The fee transaction pays the endorser; it is checked like any posted transaction and, when
  // it passes, applied at once so that the main transaction can spend its change.
  if (request.has_fee()) {
    const pb::Transaction& fee = request.fee();
    if (s_->endorser_fee > 0) {
      Amount paid = 0;
      for (const auto& out : fee.tx_outputs()) {
        if (out.to_addr() == s_->endorser_fee_address)
          paid += AmountFromBytes(out.amount()).value_or(0);
      }
      if (paid < s_->endorser_fee) {
        return std::unexpected(Precondition(
            "COMPLIANCE_CHECK_NOT_APPROVED: the fee transaction pays " + AmountToDecimal(paid) +
            ", the fee is " + AmountToDecimal(s_->endorser_fee)));
      }
    }
    pb::TxStatus fee_status;
    fee_status.set_bcname(s_->chain);
    fee_status.set_txid(fee.txid());
    *fee_status.mutable_tx() = fee;
    PostVerdict v = s_->CheckAndApply(fee_status);
    if (v.code != pb::SUCCESS) {
      return std::unexpected(Precondition(
          "COMPLIANCE_CHECK_NOT_APPROVED: fee transaction refused: " + ErrorName(v.code) + ": " +
          v.reason));
    }
  }

  TxFacts facts;
  CheckSettings settings{s_->chain, &s_->accounts, false, &s_->signer_keys};
  PostVerdict v = CheckWithoutLedger(body, settings, &facts);
  if (v.code == pb::SUCCESS) {
    std::shared_lock lock(s_->mu);
    v = s_->CheckAgainstLedger(body.tx(), facts);
  }
  if (v.code != pb::SUCCESS) {
    return std::unexpected(
        Precondition("COMPLIANCE_CHECK_NOT_APPROVED: " + ErrorName(v.code) + ": " + v.reason));
  }
  auto digest = wire::MakeTxDigestHash(body.tx());
  if (!digest) return std::unexpected(Invalid(digest.error().text()));
  auto sig = s_->endorser_suite->SignECDSA(*s_->endorser_key, *digest);
  if (!sig) return std::unexpected(Precondition("endorser signing failed: " + sig.error().text()));
  auto* es = reply.mutable_endorsersign();
  es->set_publickey(s_->endorser_public_key);
  es->set_sign(*sig);
  return reply;
}

const std::string& Node::chain() const { return s_->chain; }
const std::string& Node::genesis_txid() const { return s_->genesis_txid; }
std::optional<std::string> Node::endorser_address() const {
  if (!s_->endorser_key) return std::nullopt;
  return s_->endorser_address;
}
bool Node::HasTx(const std::string& txid) const {
  std::shared_lock lock(s_->mu);
  return s_->ledger.HasTx(txid);
}
Amount Node::BalanceOf(const std::string& owner) const {
  std::shared_lock lock(s_->mu);
  return s_->ledger.BalanceOf(owner);
}
size_t Node::TxCount() const {
  std::shared_lock lock(s_->mu);
  return s_->ledger.TxCount();
}
std::optional<StoreStats> Node::store_stats() const {
  if (!s_->store) return std::nullopt;
  return s_->store->stats();
}
common::Result<AuditReport> Node::Audit(const Genesis& genesis,
                                        const std::vector<AnsweredCreate>& answered) const {
  if (!s_->store) return common::Fail("an audit needs a chain with a state directory");
  std::lock_guard lock(s_->mu);
  return AuditLedger(genesis, *s_->store, s_->ledger, answered);
}

std::string ErrorName(pb::XChainErrorEnum code) {
  const std::string& name = pb::XChainErrorEnum_Name(code);
  return name.empty() ? std::to_string(static_cast<int>(code)) : name;
}

}  // namespace devchain
