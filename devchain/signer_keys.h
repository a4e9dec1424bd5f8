// The public keys the chain has read, kept by their exact key text, so that a signer who posts
// again is not read and checked again: the key text is decoded, its point checked and its
// address made once. A key that has signed often gets a table of its own multiples, which makes
// its P-256 verifications about three times cheaper. Every signature is still verified; only
// the reading of the key is kept. Bounded in keys and tables; thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/public_key.h"

namespace devchain {

struct SignerKeysLimits {
  size_t keys = 1024;           // key texts kept; past it the set starts again empty
  size_t tables = 16;           // keys with a table (about 150 KiB each)
  unsigned uses_for_table = 32; // verifications with a key before it gets its table
};

class SignerKeys {
 public:
  explicit SignerKeys(SignerKeysLimits limits = {}) : limits_(limits) {}

  // The key of `key_json`, read at its first use (errors are not kept: a bad text is read
  // again, and fails again, each time).
  common::Result<crypto::PublicKey> Get(std::string_view key_json);

  size_t size() const;
  size_t tables() const;

 private:
  struct Entry {
    crypto::PublicKey key;
    unsigned uses = 0;
    bool table_pending = false;
  };
  const SignerKeysLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> keys_;
  size_t tables_ = 0;  // entries whose key has a table or is getting one
};

}  // namespace devchain
