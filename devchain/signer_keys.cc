/*
 * Looks a key text up in one mutex-guarded map: a miss reads and checks the text under the lock, a
 * hit counts the use. The hit that reaches the limit claims a table slot, builds with the lock
 * released, then locks again to store the result.
 */
#include "devchain/signer_keys.h"

#include <optional>
#include <utility>

namespace devchain {

common::Result<crypto::PublicKey> SignerKeys::Get(std::string_view key_json) {
  std::optional<crypto::PublicKey> base;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key_json);
    if (it == keys_.end()) {
      auto key = crypto::PublicKey::FromJson(key_json);
      if (!key) return key;
      if (keys_.size() >= limits_.keys) {
        keys_.clear();
        tables_ = 0;
      }
      keys_.emplace(std::string(key_json), Entry{*key, 1, false});
      return key;
    }
    Entry& e = it->second;
    ++e.uses;
    if (e.key.has_table() || e.table_pending || e.uses < limits_.uses_for_table ||
        tables_ >= limits_.tables || e.key.suite() != crypto::Suite::kXchain) {
      return e.key;
    }
    e.table_pending = true;
    ++tables_;
    base = e.key;
  }
  // The table takes milliseconds to build: outside the lock, once per key (a failed build is
  // not tried again). This call already verifies with it.
  auto table = base->WithTable();
  std::lock_guard lock(mu_);
  // The map may have been cleared while the lock was free, so the old iterator cannot be kept.
  // Clearing also zeroes tables_, so the slot is given back only while an entry still carries the
  // pending mark.
  auto it = keys_.find(key_json);
  const bool still_ours = it != keys_.end() && it->second.table_pending;
  if (!table) {
    if (still_ours) --tables_;
    return *base;
  }
  if (still_ours) {
    it->second.key = *table;
    it->second.table_pending = false;
  }
  return *table;
}

size_t SignerKeys::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

size_t SignerKeys::tables() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [text, e] : keys_) n += e.key.has_table() ? 1 : 0;
  return n;
}

}  // namespace devchain
