/*
 * Builds a chain's starting state from its genesis: the funded outputs and the administrator list
 * go into the ledger, and into the batch too when one is given, all under an ID hashed from the
 * chain name.
 */
#include "devchain/genesis_state.h"

#include <openssl/evp.h>

#include "devchain/contract.h"
#include "devchain/ledger_store.h"

namespace devchain {

std::string GenesisTxid(const std::string& chain) {
  const std::string label = "trovexacon-devchain genesis/" + chain;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(label.data(), label.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

void ApplyGenesis(const Genesis& genesis, Ledger& ledger, StoreBatch* batch) {
  const std::string txid = GenesisTxid(genesis.chain);
  // One counter runs over all fundings, so no two outputs share an outpoint: utxos of 3 and then 1
  // give offsets 0 to 2, then 3.
  int32_t offset = 0;
  for (const auto& f : genesis.funds) {
    for (int i = 0; i < f.utxos; ++i) {
      const Utxo u{OutPoint{txid, offset++}, f.to, f.amount};
      ledger.AddUtxo(u);
      if (batch) batch->PutUtxo(u);
    }
  }
  const std::string admins = EncodeAdmins(genesis.admins);
  if (batch) batch->PutState(kContractBucket, kAdminsKey, admins, OutPoint{txid, 0});
  ledger.Put(kContractBucket, kAdminsKey, admins, OutPoint{txid, 0});
}

std::optional<Amount> GenesisFunds(const Genesis& genesis) {
  Amount total = 0;
  for (const auto& f : genesis.funds) {
    for (int i = 0; i < f.utxos; ++i) {
      auto sum = AddAmounts(total, f.amount);
      // A total too large for an Amount ends the sum with no value.
      if (!sum) return std::nullopt;
      total = *sum;
    }
  }
  return total;
}

}  // namespace devchain
