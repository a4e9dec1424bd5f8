#include "wire/txhash/txhash.h"

#include <openssl/evp.h>

#include <memory>
#include <string_view>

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


// SHA-256 of the SHA-256 of bytes handed over in pieces.
class DoubleSha256Stream {
 public:
  DoubleSha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex2(ctx_.get(), Sha256(), nullptr) == 1;
  }
  void Update(std::string_view piece) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) == 1;
  }
  // 32 raw bytes; empty when hashing failed.
  std::string Final() {
    unsigned char first[EVP_MAX_MD_SIZE];
    unsigned char second[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-256 over memory cannot fail short of allocation failure; the checks keep a broken
    // provider from yielding a garbage digest silently.
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), first, &n) != 1 ||
        EVP_DigestInit_ex2(ctx_.get(), Sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_.get(), first, n) != 1 ||
        EVP_DigestFinal_ex(ctx_.get(), second, &n) != 1) {
      return std::string();
    }
    return std::string(reinterpret_cast<char*>(second), n);
  }

 private:
  common::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
  bool ok_ = false;
};

// Both rule sets read the ledger form. In this protobuf runtime the in-memory message already
// reads as its own encode/decode would (empties equal absent, nested presence kept, map
// entries always valued), so once the text check has passed the transaction is hashed in
// place instead of being copied through the binary encoding.
common::Result<std::string> Hash(const pb::Transaction& tx, bool include_signs) {
  if (auto st = CheckTxText(tx); !st) return std::unexpected(st.error());
  std::string digest;
  if (tx.version() >= 3) {
    // Hashed as it is encoded: the stream is never held whole, so large values are not copied.
    DoubleSha256Stream hash;
    EncodeTxDigestStream(tx, include_signs, [&](std::string_view piece) { hash.Update(piece); });
    digest = hash.Final();
  } else {
    digest = DoubleSha256(EncodeTxData(tx, include_signs));
  }
  if (digest.empty()) return common::Fail("sha256 failed");
  return digest;
}

}  // namespace

std::string DoubleSha256(std::string_view data) {
  DoubleSha256Stream hash;
  hash.Update(data);
  return hash.Final();
}

common::Result<std::string> MakeTxDigestHash(const pb::Transaction& tx) { return Hash(tx, false); }

common::Result<std::string> MakeTxId(const pb::Transaction& tx) { return Hash(tx, true); }

}  // namespace wire
