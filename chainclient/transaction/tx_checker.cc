#include "chainclient/transaction/tx_checker.h"

#include <memory>
#include <optional>

#include "chainclient/transaction/amount.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "wire/txhash/txhash.h"

namespace chainclient {

namespace {

using common::Hex;

// Records the problem of a signature that does not check and returns nothing.
std::optional<std::string> CheckSignature(const pb::SignatureInfo& sig, const std::string& digest,
                                          const std::string& where,
                                          std::vector<std::string>& problems) {
  auto address = SignerAddress(sig, digest);
  if (!address) {
    problems.push_back(where + ": " + address.error().text());
    return std::nullopt;
  }
  return *address;
}

}  // namespace

std::string AuthRequireAddress(std::string_view entry) {
  const auto slash = entry.rfind('/');
  return std::string(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

std::string AuthRequireAccount(std::string_view entry) {
  const auto slash = entry.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : entry.substr(0, slash));
}

bool IsContractAccountName(std::string_view name) {
  // "^XC\d{16}" as a prefix test; \d means ASCII digits only.
  if (name.size() < 18 || name[0] != 'X' || name[1] != 'C') return false;
  for (size_t i = 2; i < 18; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

common::Result<std::string> SignerAddress(const pb::SignatureInfo& sig, std::string_view digest) {
  auto ok = crypto::VerifySignature(sig.publickey(), digest, sig.sign());
  if (!ok) return common::Fail("public key cannot be read", ok.error());
  if (!*ok) return common::Fail("signature does not verify over digest " + Hex(digest));
  auto address = crypto::AddressFromKeyJson(sig.publickey());
  if (!address) return common::Fail("no address for the public key", address.error());
  return *address;
}

std::vector<std::string> CheckTransaction(const pb::Transaction& tx,
                                          const TxCheckOptions& options) {
  std::vector<std::string> problems;

  auto digest = wire::MakeTxDigestHash(tx);
  auto id = wire::MakeTxId(tx);
  if (!digest || !id) {
    problems.push_back("digest or ID cannot be computed: " +
                       (!digest ? digest.error().text() : id.error().text()));
    return problems;
  }
  if (tx.txid() != *id) {
    problems.push_back("txid " + Hex(tx.txid()) + " differs from the recomputed ID " + Hex(*id));
  }

  // The initiator signs for itself: its address is the initiator, or the
  // address part of the auth_require entry of the contract account it names.
  if (tx.initiator_signs_size() != 1) {
    problems.push_back("expected one initiator signature, got " +
                       std::to_string(tx.initiator_signs_size()));
  }
  for (int i = 0; i < tx.initiator_signs_size(); ++i) {
    auto address = CheckSignature(tx.initiator_signs(i), *digest,
                                  "initiator_signs[" + std::to_string(i) + "]", problems);
    if (!address) continue;
    bool matches = *address == tx.initiator();
    for (const auto& entry : tx.auth_require()) {
      if (entry == tx.initiator() + "/" + *address) matches = true;
    }
    if (!matches) {
      problems.push_back("initiator_signs[" + std::to_string(i) + "]: signer " + *address +
                         " is not the initiator " + tx.initiator());
    }
  }

  if (tx.auth_require_signs_size() > tx.auth_require_size() ||
      (options.require_all_auth_signs && tx.auth_require_signs_size() != tx.auth_require_size())) {
    problems.push_back(std::to_string(tx.auth_require_signs_size()) + " auth_require_signs for " +
                       std::to_string(tx.auth_require_size()) + " auth_require entries");
  }
  for (int i = 0; i < tx.auth_require_signs_size(); ++i) {
    const std::string where = "auth_require_signs[" + std::to_string(i) + "]";
    auto address = CheckSignature(tx.auth_require_signs(i), *digest, where, problems);
    if (!address || i >= tx.auth_require_size()) continue;
    const std::string wanted = AuthRequireAddress(tx.auth_require(i));
    if (*address != wanted) {
      problems.push_back(where + ": signer " + *address + " does not match auth_require entry " +
                         tx.auth_require(i));
    }
  }

  if (options.require_balance) {
    Amount in, out;
    for (const auto& input : tx.tx_inputs()) in += Amount::FromMagnitudeBytes(input.amount());
    for (const auto& output : tx.tx_outputs()) out += Amount::FromMagnitudeBytes(output.amount());
    if (in != out) {
      problems.push_back("inputs sum to " + in.ToDecimal() + " but outputs to " + out.ToDecimal());
    }
  }
  return problems;
}

std::vector<std::string> CheckTransactionBytes(std::string_view bytes,
                                               const TxCheckOptions& options) {
  pb::Transaction tx;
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
  if (!status.has_tx()) return {"the TxStatus carries no transaction"};
  auto problems = CheckTransaction(status.tx(), options);
  if (status.txid() != status.tx().txid()) {
    problems.push_back("TxStatus txid " + Hex(status.txid()) + " differs from the transaction's " +
                       Hex(status.tx().txid()));
  }
  if (status.status() != pb::UNCONFIRM) {
    problems.push_back("TxStatus status " + std::to_string(status.status()) + " is not UNCONFIRM");
  }
  return problems;
}

}  // namespace chainclient
