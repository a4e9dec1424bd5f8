/*
 * Checks a ledger transaction, or the status record that wraps it, and returns what it finds wrong
 * as typed findings or as plain texts. The entry points decode bytes where needed and run one Walk
 * per call, which tests form, amounts, signatures, signers, outputs, ID and balance under the
 * caller's options. The order matters: signature verification fills the signer sets and positions
 * that the later initiator and auth_require steps read. Faults and questions for the chain collect
 * in separate lists and are joined at the end, faults first.
 */
#include "chainclient/transaction/tx_checker.h"

#include <map>
#include <set>
#include <utility>

#include "chainclient/transaction/amount.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "wire/txhash/txhash.h"

namespace chainclient {

namespace {

using common::Hex;
using SignatureList = google::protobuf::RepeatedPtrField<pb::SignatureInfo>;

// One walk over a transaction in the order a node refuses in. Each step records what it finds;
// Fault answers whether the walk ends there (the first finding, when only that one is wanted).
class Walk {
 public:
  explicit Walk(const TxCheckOptions& options) : options_(options) {}

  // The finding is recorded in both modes; the return value tells the caller whether to stop.
  // Hence the pattern `if (bad && Fault(...)) return false`, which falls through to the next check
  // when all findings are wanted.
  bool Fault(TxRule rule, std::string text) {
    findings_.push_back({rule, std::move(text)});
    return options_.first_only;
  }
  // A question left to the chain, asked once per account and address.
  void Undecided(std::string_view account, std::string_view address) {
    if (!asked_.emplace(account, address).second) return;
    undecided_.push_back({TxRule::kUndecided, "whether " + std::string(address) +
                                                  " may sign for the contract account " +
                                                  std::string(account) +
                                                  " is known only to the chain"});
  }
  // Open questions do not count here, so a walk that stops at the first fault goes on past a
  // question.
  bool Done() const { return options_.first_only && !findings_.empty(); }
  // The faults, then the open questions.
  std::vector<TxFinding> Take() {
    // Because questions are appended after the faults, a first_only result can still hold more
    // than one entry: one fault and the questions raised before it. The findings are moved out, so
    // a walk is finished once this has run.
    for (auto& u : undecided_) findings_.push_back(std::move(u));
    undecided_.clear();
    return std::move(findings_);
  }

  // Every step of a transaction's own checks; false when the walk ended on the way.
  bool Transaction(const pb::Transaction& tx) {
    // Versions 0 to 3 pass; -1 and 4 are findings.
    if (tx.version() < 0 || tx.version() > 3) {
      if (Fault(TxRule::kVersion, "version " + std::to_string(tx.version()))) return false;
    }
    if (tx.coinbase() || tx.autogen()) {
      if (Fault(TxRule::kMalformed, "coinbase and autogen transactions are made by the node"))
        return false;
    }
    // A multi-signature, a modification record or hierarchical-key data would each need checks
    // these do not make; carrying one unchecked would accept what a node refuses.
    if (tx.has_xuper_sign() || tx.has_modify_block() || tx.has_hd_info()) {
      if (Fault(TxRule::kMalformed, "xuper_sign, modify_block and HD_info are not accepted here"))
        return false;
    }
    if (tx.initiator().empty() && Fault(TxRule::kMalformed, "no initiator")) return false;
    if (!Amounts(tx)) return false;
    // Bounds the verifications one transaction can ask for; nothing further is judged.
    if (tx.initiator_signs_size() > kMaxSignaturesPerList ||
        tx.auth_require_signs_size() > kMaxSignaturesPerList ||
        tx.auth_require_size() > kMaxAuthRequireEntries) {
      Fault(TxRule::kMalformed,
            std::to_string(tx.initiator_signs_size()) + " initiator_signs, " +
                std::to_string(tx.auth_require_signs_size()) + " auth_require_signs and " +
                std::to_string(tx.auth_require_size()) + " auth_require entries: at most " +
                std::to_string(kMaxSignaturesPerList) + " signatures in each list and " +
                std::to_string(kMaxAuthRequireEntries) + " entries are accepted");
      // Ends the walk in both modes: going on would start the very verifications the limits are
      // there to bound.
      return false;
    }

    // One digest serves every signature in both lists, since it leaves out txid and the signatures
    // themselves. It is computed for an unsigned body too, where it matters only that the body can
    // be hashed.
    auto digest = wire::MakeTxDigestHash(tx);
    if (!digest) {
      Fault(TxRule::kDigest, digest.error().text());
      return false;  // nothing further can be judged
    }
    if (options_.signed_tx) {
      // Signatures must come first: Initiator, and AuthRequire below, read the signer sets it
      // fills. If they ran before it, every signer would look absent.
      if (!Signatures(tx, *digest) || !Initiator(tx)) return false;
    } else if (!tx.txid().empty() || tx.initiator_signs_size() > 0 ||
               tx.auth_require_signs_size() > 0) {
      if (Fault(TxRule::kMalformed, "the body to endorse is already signed")) return false;
    }
    if (!AuthRequire(tx) || !Outputs(tx)) return false;
    // Signatures are judged before the ID, so that a damaged signature is reported as such
    // even though it also changes the ID.
    if (options_.signed_tx) {
      // The ID covers the signatures, unlike the digest, so it is recomputed from the transaction
      // as received and compared with the txid it carries.
      auto id = wire::MakeTxId(tx);
      if (!id) {
        if (Fault(TxRule::kDigest, id.error().text())) return false;
      } else if (tx.txid() != *id) {
        if (Fault(TxRule::kId,
                  "txid " + Hex(tx.txid()) + " is not the transaction's ID " + Hex(*id)))
          return false;
      }
    }
    // Sums are compared as numbers, not output by output: inputs of 5 and 3 balance outputs of 7
    // and 1, while outputs of 7 and 2 give "inputs sum to 8 but outputs to 9". A fee has to appear
    // as an output of its own for the sums to meet.
    if (options_.require_balance) {
      Amount in, out;
      for (const auto& input : tx.tx_inputs()) in += Amount::FromMagnitudeBytes(input.amount());
      for (const auto& output : tx.tx_outputs()) out += Amount::FromMagnitudeBytes(output.amount());
      if (in != out && Fault(TxRule::kBalance, "inputs sum to " + in.ToDecimal() +
                                                   " but outputs to " + out.ToDecimal()))
        return false;
    }
    return !Done();
  }

 private:
  // Amounts in their one encoding: the minimal big-endian bytes, no leading zero byte.
  bool Amounts(const pb::Transaction& tx) {
    // An empty amount passes, so zero is written as no bytes at all. The bytes 01 00 (256) pass,
    // 00 01 is refused, and so is a single 00.
    const auto minimal = [](const std::string& a) { return a.empty() || a.front() != '\0'; };
    for (int i = 0; i < tx.tx_inputs_size(); ++i) {
      if (!minimal(tx.tx_inputs(i).amount()) &&
          Fault(TxRule::kMalformed, "tx_inputs[" + std::to_string(i) +
                                        "]: the amount has a leading zero byte (not minimal)"))
        return false;
    }
    for (int i = 0; i < tx.tx_outputs_size(); ++i) {
      if (!minimal(tx.tx_outputs(i).amount()) &&
          Fault(TxRule::kMalformed, "tx_outputs[" + std::to_string(i) +
                                        "]: the amount has a leading zero byte (not minimal)"))
        return false;
    }
    return true;
  }

  // Verifies both lists of signatures. A signature repeated in both lists (the initiator's
  // usually is) is verified once.
  bool Signatures(const pb::Transaction& tx, const std::string& digest) {
    // Positions are kept for auth_require_signs alone; for the initiator's list it matters who
    // signed, not in which place.
    return List(tx.initiator_signs(), "initiator_signs", digest, initiator_signers_, nullptr) &&
           List(tx.auth_require_signs(), "auth_require_signs", digest, auth_signers_,
                &auth_by_index_);
  }

  // Verifies the signatures of one list in order, adding each proven address to `signers` and,
  // when `by_index` is given, one slot per signature. `name` is the list's label in the findings.
  bool List(const SignatureList& list, const char* name, const std::string& digest,
            std::set<std::string>& signers, std::vector<std::optional<std::string>>* by_index) {
    for (int i = 0; i < list.size(); ++i) {
      const auto& sig = list[i];
      // The key text and the signature together identify a verification; the digest can stay out
      // because a walk has just one.
      auto key = std::make_pair(sig.publickey(), sig.sign());
      std::optional<std::string> address;
      if (auto it = verified_.find(key); it != verified_.end()) {
        // Reuses the address proven earlier. Failures are not stored, so a bad signature present
        // in both lists is verified twice and reported under each list's name.
        address = it->second;
      } else if (auto signer = SignerAddress(options_.public_key
                                                 ? options_.public_key(sig.publickey())
                                                 : crypto::PublicKey::FromJson(sig.publickey()),
                                             sig, digest)) {
        address = *signer;
        verified_.emplace(std::move(key), *signer);
      } else if (Fault(TxRule::kSignature, std::string(name) + "[" + std::to_string(i) +
                                               "]: " + signer.error().text())) {
        return false;
      }
      // Must stay ahead of the push below, which moves the address away.
      if (address) signers.insert(*address);
      // An unverified signature still takes a slot, left empty. Skipping it would shift the later
      // signers against their auth_require entries.
      if (by_index) by_index->push_back(std::move(address));
    }
    return true;
  }

  // Whether `address` may sign for the contract account `account`.
  bool Allows(const pb::Transaction& tx, std::string_view account, std::string_view address) {
    // A callback, when set, decides alone. Without one, the transaction's own auth_require must
    // hold an entry with exactly this account and this address.
    if (options_.allows) return options_.allows(account, address);
    for (const auto& entry : tx.auth_require()) {
      if (AuthRequireAccount(entry) == account && AuthRequireAddress(entry) == address) return true;
    }
    return false;
  }

  // An address signs for itself, a contract account through a signer it allows.
  bool Initiator(const pb::Transaction& tx) {
    if (tx.initiator().empty()) return true;  // already found: there is no one to sign
    // The form of the name decides the rule: a contract account needs one allowed signer among
    // those verified, any other initiator must itself be among them. Additional signers are no
    // fault in either case.
    if (IsContractAccountName(tx.initiator())) {
      for (const auto& signer : initiator_signers_) {
        if (Allows(tx, tx.initiator(), signer)) return true;
      }
      // Signed, but by no one the transaction itself names for the account: only the chain
      // can say whether the account allows them.
      if (!options_.allows && options_.accounts_undecided && !initiator_signers_.empty()) {
        // Records one question per signer and lets the walk continue, since nothing has been shown
        // to be wrong.
        for (const auto& signer : initiator_signers_) Undecided(tx.initiator(), signer);
        return true;
      }
      return !Fault(TxRule::kAccountSigner,
                    "no initiator signature from a signer of " + tx.initiator());
    }
    if (initiator_signers_.contains(tx.initiator())) return true;
    return !Fault(TxRule::kSigner, "initiator " + tx.initiator() + " did not sign");
  }

  bool AuthRequire(const pb::Transaction& tx) {
    // Two ways to match signatures to entries. For entries A, B signed in the order B, A, matching
    // by position gives two findings, while matching by membership gives none. An unsigned body
    // uses neither: its entries are checked for form and, with a callback, for the account's
    // permission.
    const bool by_position = options_.signed_tx && options_.auth_signs_by_position;
    // More signatures than entries is a fault in this mode; fewer is one only under
    // require_all_auth_signs. So 2 signatures for 3 entries can pass, but 3 for 2 cannot.
    if (by_position && (tx.auth_require_signs_size() > tx.auth_require_size() ||
                        (options_.require_all_auth_signs &&
                         tx.auth_require_signs_size() != tx.auth_require_size()))) {
      if (Fault(TxRule::kSigner,
                std::to_string(tx.auth_require_signs_size()) + " auth_require_signs for " +
                    std::to_string(tx.auth_require_size()) + " auth_require entries"))
        return false;
    }
    for (int i = 0; i < tx.auth_require_size(); ++i) {
      const std::string& entry = tx.auth_require(i);
      const std::string address = AuthRequireAddress(entry);
      const std::string account = AuthRequireAccount(entry);
      // An empty entry, or one ending in a slash such as "acct/", names no address.
      if (address.empty() && Fault(TxRule::kMalformed, "auth_require entry '" + entry + "'"))
        return false;
      if (by_position) {
        // A missing signature is the count's finding, an unverified one its own.
        const auto* signer =
            static_cast<size_t>(i) < auth_by_index_.size() ? &auth_by_index_[i] : nullptr;
        if (signer && *signer && **signer != address &&
            Fault(TxRule::kSigner, "auth_require_signs[" + std::to_string(i) + "]: signer " +
                                       **signer + " does not match auth_require entry " + entry))
          return false;
      } else if (options_.signed_tx && !auth_signers_.contains(address)) {
        std::string text = "auth_require entry " + entry + " has no signature";
        // Who signed in its place, for the reader who lays signatures out by position.
        if (static_cast<size_t>(i) < auth_by_index_.size() && auth_by_index_[i]) {
          text += " (auth_require_signs[" + std::to_string(i) + "]: signer " +
                  *auth_by_index_[i] + " does not match auth_require entry " + entry + ")";
        }
        if (Fault(TxRule::kSigner, std::move(text))) return false;
      }
      // An entry without a slash has no account, so there is no permission to ask about.
      if (!account.empty() && options_.allows && !options_.allows(account, address) &&
          Fault(TxRule::kAccountSigner, address + " may not sign for " + account))
        return false;
    }
    return true;
  }

  bool Outputs(const pb::Transaction& tx) {
    if (!options_.output_rule) return true;
    for (int i = 0; i < tx.tx_outputs_size(); ++i) {
      // The rule returns a text to refuse an output, or nothing to accept it; its text becomes the
      // finding unchanged.
      if (auto refused = options_.output_rule(i, tx.tx_outputs(i))) {
        if (Fault(TxRule::kMalformed, std::move(*refused))) return false;
      }
    }
    return true;
  }

  // Held by reference, so the options must outlive the walk.
  const TxCheckOptions& options_;
  std::vector<TxFinding> findings_;
  std::vector<TxFinding> undecided_;
  std::set<std::pair<std::string, std::string>> asked_;
  // Maps public key text and signature to the signer's address, for verified signatures.
  std::map<std::pair<std::string, std::string>, std::string> verified_;
  std::set<std::string> initiator_signers_, auth_signers_;
  // Runs parallel to auth_require_signs; an empty slot marks a signature that did not verify.
  std::vector<std::optional<std::string>> auth_by_index_;
};

// Drops the rule of each finding. A question for the chain becomes a text like any fault, so
// callers who must tell them apart need FindTxFaults.
std::vector<std::string> Texts(std::vector<TxFinding> findings) {
  std::vector<std::string> texts;
  texts.reserve(findings.size());
  for (auto& f : findings) texts.push_back(std::move(f.text));
  return texts;
}

}  // namespace

// Splits at the last slash, as AuthRequireAccount does, so the two halves always belong together:
// "a/b/c" gives address "c" and account "a/b". Without a slash the whole entry is the address.
std::string AuthRequireAddress(std::string_view entry) {
  const auto slash = entry.rfind('/');
  return std::string(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

std::string AuthRequireAccount(std::string_view entry) {
  const auto slash = entry.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : entry.substr(0, slash));
}

// Needs "XC" and 16 digits, 18 characters in all. What follows them is not looked at, so
// "XC1234567890123456@xuper" passes, while "XC123" fails on its length.
bool IsContractAccountName(std::string_view name) {
  // "^XC\d{16}" as a prefix test; \d means ASCII digits only.
  if (name.size() < 18 || name[0] != 'X' || name[1] != 'C') return false;
  for (size_t i = 2; i < 18; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

common::Result<std::string> SignerAddress(const pb::SignatureInfo& sig, std::string_view digest) {
  return SignerAddress(crypto::PublicKey::FromJson(sig.publickey()), sig, digest);
}

// Takes the key as a result, so that a failed lookup or parse is reported here in the same form as
// other signature errors. The address returned is derived from the key that verified, not from
// anything the signer states about itself.
common::Result<std::string> SignerAddress(const common::Result<crypto::PublicKey>& key,
                                          const pb::SignatureInfo& sig, std::string_view digest) {
  if (!key) return common::Fail("public key cannot be read", key.error());
  auto ok = key->Verify(digest, sig.sign());
  // An error from Verify means the check could not be carried out; a plain false below means it
  // ran and the signature did not match.
  if (!ok) return common::Fail("public key cannot be read", ok.error());
  if (!*ok) return common::Fail("signature does not verify over digest " + Hex(digest));
  return key->address();
}

std::vector<TxFinding> FindTxFaults(const pb::Transaction& tx, const TxCheckOptions& options) {
  Walk walk(options);
  walk.Transaction(tx);
  return walk.Take();
}

// Checks the wrapper around the transaction's own walk. A missing transaction ends it in either
// mode, as there is nothing left to judge.
std::vector<TxFinding> FindTxFaults(const pb::TxStatus& status, const TxCheckOptions& options) {
  Walk walk(options);
  if (!status.has_tx()) {
    walk.Fault(TxRule::kMalformed, "no transaction");
    return walk.Take();
  }
  if (options.chain && status.bcname() != *options.chain &&
      walk.Fault(TxRule::kChain, "chain '" + status.bcname() + "' does not exist")) {
    return walk.Take();
  }
  // Also false when the walk had to give up, on too many signatures or a failed digest; the checks
  // of the status fields below are then skipped even if all findings are wanted.
  if (!walk.Transaction(status.tx())) return walk.Take();
  // An empty status txid is accepted; one that is present must equal the transaction's own.
  if (options.signed_tx && !status.txid().empty() && status.txid() != status.tx().txid() &&
      walk.Fault(TxRule::kId, "the status txid differs from the transaction's")) {
    return walk.Take();
  }
  if (options.require_unconfirmed && status.status() != pb::UNCONFIRM) {
    // The last check, so the answer of Fault is not needed.
    walk.Fault(TxRule::kStatus,
               "TxStatus status " + std::to_string(status.status()) + " is not UNCONFIRM");
  }
  return walk.Take();
}

std::vector<std::string> CheckTransaction(const pb::Transaction& tx,
                                          const TxCheckOptions& options) {
  return Texts(FindTxFaults(tx, options));
}

std::vector<std::string> CheckTransactionBytes(std::string_view bytes,
                                               const TxCheckOptions& options) {
  pb::Transaction tx;
  // Bytes that do not decode give this one text, whatever the options say.
  if (!tx.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return {"the bytes do not decode as a pb.Transaction"};
  }
  return CheckTransaction(tx, options);
}

std::vector<std::string> CheckPostTxRequestBytes(std::string_view bytes,
                                                 const TxCheckOptions& options) {
  pb::TxStatus status;
  if (!status.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return {"the bytes do not decode as a pb.TxStatus"};
  }
  return Texts(FindTxFaults(status, options));
}

}  // namespace chainclient
