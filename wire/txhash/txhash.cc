#include "wire/txhash/txhash.h"

#include <openssl/evp.h>

#include <memory>

#include "common/owned.h"
#include "wire/convert.h"
#include "wire/txhash/encode.h"

namespace wire {
namespace {

// Fetched once: an implicit fetch per digest would cost more than hashing a transaction.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}


// Both rule sets read the ledger form. In this protobuf runtime the in-memory message already
// reads as its own encode/decode would (empties equal absent, nested presence kept, map
// entries always valued), so once the text check has passed the transaction is hashed in
// place instead of being copied through the binary encoding.
common::Result<std::string> Hash(const pb::Transaction& tx, bool include_signs) {
  if (auto st = CheckTxText(tx); !st) return std::unexpected(st.error());
  std::string digest = tx.version() >= 3 ? DoubleSha256(EncodeTxDigestStream(tx, include_signs))
                                         : DoubleSha256(EncodeTxData(tx, include_signs));
  if (digest.empty()) return common::Fail("sha256 failed");
  return digest;
}

}  // namespace

std::string DoubleSha256(std::string_view data) {
  unsigned char first[EVP_MAX_MD_SIZE];
  unsigned char second[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  common::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // SHA-256 over memory cannot fail short of allocation failure; the checks keep a broken
  // provider from yielding a garbage digest silently.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), first, &n) != 1 ||
      EVP_DigestInit_ex2(ctx.get(), Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first, n) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), second, &n) != 1) {
    return std::string();
  }
  return std::string(reinterpret_cast<char*>(second), n);
}

common::Result<std::string> MakeTxDigestHash(const pb::Transaction& tx) { return Hash(tx, false); }

common::Result<std::string> MakeTxId(const pb::Transaction& tx) { return Hash(tx, true); }

}  // namespace wire
