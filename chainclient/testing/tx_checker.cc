/*
 * Checks a transaction independently of the client that built it and returns a list of readable
 * problems, empty when all checks pass. The two byte-level entry points decode their input and
 * pass the transaction to CheckTransaction, which recomputes the digest and ID, verifies the
 * signatures against that digest, matches signers to the addresses they should have and, if asked,
 * compares input and output sums. Checks mostly go on after a problem, so one run can report
 * several; only input that cannot be decoded or hashed ends it early.
 */
#include "chainclient/testing/tx_checker.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "common/owned.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "wire/txhash/txhash.h"

namespace chainclient::fake {

namespace {

using common::Hex;

// Verifies one signature over `digest` and returns the signer's address, or
// records the problem and returns nothing.
std::optional<std::string> CheckSignature(const pb::SignatureInfo& sig, const std::string& digest,
                                          const std::string& where,
                                          std::vector<std::string>& problems) {
  // Two layers of result: an error means the check could not be carried out, while a false value
  // means it was and the signature is wrong. On nullopt the problem is already in the list, so
  // callers just move on.
  auto ok = crypto::VerifySignature(sig.publickey(), digest, sig.sign());
  if (!ok) {
    problems.push_back(where + ": public key cannot be read: " + ok.error().text());
    return std::nullopt;
  }
  if (!*ok) {
    problems.push_back(where + ": signature does not verify over digest " + Hex(digest));
    return std::nullopt;
  }
  auto address = crypto::AddressFromKeyJson(sig.publickey());
  if (!address) {
    problems.push_back(where + ": no address for the public key: " + address.error().text());
    return std::nullopt;
  }
  return *address;
}

// Sums amount bytes (unsigned big-endian) exactly; the checker stays free of
// the client library so that any test can link it with the fake node alone.
class AmountSum {
 public:
  AmountSum() : bn_(BN_new()) {}
  void Add(const std::string& magnitude) {
    // The bytes are read as a magnitude: {0x03, 0xe8} adds 1000, an empty string adds 0, and
    // leading zero bytes change nothing.
    BIGNUM* v = BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                          static_cast<int>(magnitude.size()), nullptr);
    BN_add(bn_.get(), bn_.get(), v);
    BN_free(v);
  }
  bool operator==(const AmountSum& other) const { return BN_cmp(bn_.get(), other.bn_.get()) == 0; }
  std::string Decimal() const {
    // The text is allocated by OpenSSL and must be released with OPENSSL_free, which accepts null.
    char* text = BN_bn2dec(bn_.get());
    std::string out(text != nullptr ? text : "?");
    OPENSSL_free(text);
    return out;
  }

 private:
  common::Owned<BIGNUM, BN_free> bn_;
};

}  // namespace

// Takes what follows the last slash: "a/b/c" gives "c", an entry without a slash is returned
// whole, and one that ends in a slash gives an empty string.
std::string AuthRequireAddress(std::string_view entry) {
  const auto slash = entry.rfind('/');
  return std::string(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

std::vector<std::string> CheckTransaction(const pb::Transaction& tx,
                                          const TxCheckOptions& options) {
  std::vector<std::string> problems;

  auto digest = wire::MakeTxDigestHash(tx);
  auto id = wire::MakeTxId(tx);
  // Without the digest no signature can be checked, so this is the one early return here.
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
      // Compares the whole entry: for initiator "acct" and signer "addr" only "acct/addr" matches,
      // so an entry under another account does not count.
      if (entry == tx.initiator() + "/" + *address) matches = true;
    }
    if (!matches) {
      problems.push_back("initiator_signs[" + std::to_string(i) + "]: signer " + *address +
                         " is not the initiator " + tx.initiator());
    }
  }

  // More signatures than entries is a problem under any options; fewer is one only with
  // require_all_auth_signs. With 3 entries, 2 signatures pass without that option, while 4 fail
  // either way.
  if (tx.auth_require_signs_size() > tx.auth_require_size() ||
      (options.require_all_auth_signs && tx.auth_require_signs_size() != tx.auth_require_size())) {
    problems.push_back(std::to_string(tx.auth_require_signs_size()) + " auth_require_signs for " +
                       std::to_string(tx.auth_require_size()) + " auth_require entries");
  }
  for (int i = 0; i < tx.auth_require_signs_size(); ++i) {
    const std::string where = "auth_require_signs[" + std::to_string(i) + "]";
    auto address = CheckSignature(tx.auth_require_signs(i), *digest, where, problems);
    // Signatures and entries pair up by index, so a partial set must cover the first entries in
    // order. A surplus signature is still verified above but has no entry to compare with; the
    // bound keeps auth_require(i) in range.
    if (!address || i >= tx.auth_require_size()) continue;
    const std::string wanted = AuthRequireAddress(tx.auth_require(i));
    if (*address != wanted) {
      problems.push_back(where + ": signer " + *address + " does not match auth_require entry " +
                         tx.auth_require(i));
    }
  }

  if (options.require_balance) {
    AmountSum in, out;
    for (const auto& input : tx.tx_inputs()) in.Add(input.amount());
    for (const auto& output : tx.tx_outputs()) out.Add(output.amount());
    // The sums must be equal exactly: an input of 1000 fits outputs of 700 and 300, and a
    // difference in either direction is reported.
    if (!(in == out)) {
      problems.push_back("inputs sum to " + in.Decimal() + " but outputs to " + out.Decimal());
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
  // Tested first because tx() on an unset field returns an empty default message, which would be
  // reported as a broken transaction instead of an absent one.
  if (!status.has_tx()) return {"the TxStatus carries no transaction"};
  auto problems = CheckTransaction(status.tx(), options);
  // CheckTransaction has compared the inner txid with the recomputed ID; this ties the outer one
  // to the inner.
  if (status.txid() != status.tx().txid()) {
    problems.push_back("TxStatus txid " + Hex(status.txid()) + " differs from the transaction's " +
                       Hex(status.tx().txid()));
  }
  if (status.status() != pb::UNCONFIRM) {
    problems.push_back("TxStatus status " + std::to_string(status.status()) + " is not UNCONFIRM");
  }
  return problems;
}

}  // namespace chainclient::fake
