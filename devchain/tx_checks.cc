#include "devchain/tx_checks.h"

#include <utility>

#include "chainclient/transaction/tx_checker.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "wire/txhash/txhash.h"

namespace devchain {
namespace {

PostVerdict Refuse(pb::XChainErrorEnum code, std::string reason) {
  return PostVerdict{code, std::move(reason)};
}

// Verifies every signature of `list` and collects the signers' addresses. A signature that is
// repeated in both lists (the initiator's usually is) is verified once.
PostVerdict VerifyList(const google::protobuf::RepeatedPtrField<pb::SignatureInfo>& list,
                       const char* name, const std::string& digest,
                       std::map<std::pair<std::string, std::string>, std::string>& verified,
                       std::set<std::string>& signers) {
  for (int i = 0; i < list.size(); ++i) {
    const auto& sig = list[i];
    const auto key = std::make_pair(sig.publickey(), sig.sign());
    if (auto it = verified.find(key); it != verified.end()) {
      signers.insert(it->second);
      continue;
    }
    const std::string where = std::string(name) + "[" + std::to_string(i) + "]";
    auto address = chainclient::SignerAddress(sig, digest);
    if (!address) return Refuse(pb::TX_SIGN_ERROR, where + ": " + address.error().text());
    verified.emplace(key, *address);
    signers.insert(*address);
  }
  return {};
}

bool Allows(const AccountSigners& accounts, const std::string& account,
            const std::string& address) {
  auto it = accounts.find(account);
  return it != accounts.end() && it->second.contains(address);
}

}  // namespace

PostVerdict CheckWithoutLedger(const pb::TxStatus& status, const CheckSettings& settings,
                               TxFacts* facts) {
  if (!status.has_tx()) return Refuse(pb::VALIDATE_ERROR, "no transaction");
  const pb::Transaction& tx = status.tx();
  if (status.bcname() != settings.chain) {
    return Refuse(pb::BLOCKCHAIN_NOTEXIST, "chain '" + status.bcname() + "' does not exist");
  }
  if (tx.version() < 0 || tx.version() > 3) {
    return Refuse(pb::TX_VERSION_INVALID_ERROR, "version " + std::to_string(tx.version()));
  }
  if (tx.coinbase() || tx.autogen()) {
    return Refuse(pb::VALIDATE_ERROR, "coinbase and autogen transactions are made by the node");
  }
  // A multi-signature, a modification record or hierarchical-key data would each need checks
  // this chain does not make; carrying one unchecked would accept what a node refuses.
  if (tx.has_xuper_sign() || tx.has_modify_block() || tx.has_hd_info()) {
    return Refuse(pb::VALIDATE_ERROR, "xuper_sign, modify_block and HD_info are not accepted here");
  }
  if (tx.initiator().empty()) return Refuse(pb::VALIDATE_ERROR, "no initiator");

  auto digest = wire::MakeTxDigestHash(tx);
  if (!digest) return Refuse(pb::VALIDATE_ERROR, digest.error().text());

  std::set<std::string> initiator_signers, auth_signers;
  if (settings.signed_tx) {
    std::map<std::pair<std::string, std::string>, std::string> verified;
    if (auto v = VerifyList(tx.initiator_signs(), "initiator_signs", *digest, verified,
                            initiator_signers);
        v.code != pb::SUCCESS) {
      return v;
    }
    if (auto v = VerifyList(tx.auth_require_signs(), "auth_require_signs", *digest, verified,
                            auth_signers);
        v.code != pb::SUCCESS) {
      return v;
    }
    // The initiator: an address signs for itself, a contract account through an allowed signer.
    if (chainclient::IsContractAccountName(tx.initiator())) {
      bool ok = false;
      for (const auto& a : initiator_signers)
        ok = ok || Allows(*settings.accounts, tx.initiator(), a);
      if (!ok) {
        return Refuse(pb::RWACL_INVALID_ERROR,
                      "no initiator signature from a signer of " + tx.initiator());
      }
    } else if (!initiator_signers.contains(tx.initiator())) {
      return Refuse(pb::TX_SIGN_ERROR, "initiator " + tx.initiator() + " did not sign");
    }
  } else if (!tx.txid().empty() || tx.initiator_signs_size() > 0 ||
             tx.auth_require_signs_size() > 0) {
    return Refuse(pb::VALIDATE_ERROR, "the body to endorse is already signed");
  }

  facts->authorized.insert(tx.initiator());
  for (const auto& entry : tx.auth_require()) {
    const std::string address = chainclient::AuthRequireAddress(entry);
    const std::string account = chainclient::AuthRequireAccount(entry);
    if (address.empty()) return Refuse(pb::VALIDATE_ERROR, "auth_require entry '" + entry + "'");
    if (settings.signed_tx && !auth_signers.contains(address)) {
      return Refuse(pb::TX_SIGN_ERROR, "auth_require entry " + entry + " has no signature");
    }
    if (!account.empty() && !Allows(*settings.accounts, account, address)) {
      return Refuse(pb::RWACL_INVALID_ERROR, address + " may not sign for " + account);
    }
    facts->authorized.insert(address);
    if (!account.empty()) facts->authorized.insert(account);
  }

  Amount total = 0, fee = 0;
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    const auto& out = tx.tx_outputs(i);
    auto amount = AmountFromBytes(out.amount());
    if (!amount) return Refuse(pb::VALIDATE_ERROR, "output " + std::to_string(i) + " amount");
    if (out.to_addr().empty()) {
      return Refuse(pb::VALIDATE_ERROR, "output " + std::to_string(i) + " has no receiver");
    }
    if (out.frozen_height() != 0) {
      return Refuse(pb::VALIDATE_ERROR, "this chain does not freeze outputs");
    }
    auto t = AddAmounts(total, *amount);
    if (!t) return Refuse(pb::VALIDATE_ERROR, "outputs overflow");
    total = *t;
    if (out.to_addr() == "$") fee += *amount;  // bounded by total
  }
  // Signatures are judged before the ID, so that a damaged signature is reported as such
  // even though it also changes the ID.
  if (settings.signed_tx) {
    auto id = wire::MakeTxId(tx);
    if (!id) return Refuse(pb::VALIDATE_ERROR, id.error().text());
    if (tx.txid() != *id) {
      return Refuse(
          pb::TX_VERIFICATION_ERROR,
          "txid " + common::Hex(tx.txid()) + " is not the transaction's ID " + common::Hex(*id));
    }
    if (!status.txid().empty() && status.txid() != tx.txid()) {
      return Refuse(pb::TX_VERIFICATION_ERROR, "the status txid differs from the transaction's");
    }
  }
  facts->outputs_total = total;
  facts->fee_paid = fee;
  return {};
}

}  // namespace devchain
