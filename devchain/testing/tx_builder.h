// Test support: throwaway signers and transactions built the way the service builds them
// (pre-execution request, assembly from the selected outputs, signature in both lists, ID),
// for the local chain's tests and benchmarks. Not part of the program. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire/proto/xchain.pb.h"

namespace devchain::testing {

struct Signer {
  std::string address, public_key, private_key;
  bool gm = false;
};

// A fresh account of the P-256 suite, or of the SM2 suite when `gm`. Aborts on failure.
Signer NewSigner(bool gm = false);

pb::SignatureInfo Sign(const Signer& s, const std::string& digest);
// Signs as the service does: one signature in both lists, then the ID.
void SignTx(pb::Transaction& tx, const Signer& s);
void ResetSigs(pb::Transaction& tx);
pb::TxStatus StatusOf(const pb::Transaction& tx);

pb::PreExecWithSelectUTXORequest PreExecRequest(const std::string& initiator,
                                                const std::vector<std::string>& auth,
                                                const std::string& method,
                                                const std::map<std::string, std::string>& args,
                                                int64_t total = 0);

// Selected outputs in, change back to the initiator, gas to "$", the pre-execution's sets.
pb::Transaction Assemble(const pb::PreExecWithSelectUTXOResponse& pre, const std::string& initiator,
                         const std::vector<std::string>& auth, int32_t version = 3);

}  // namespace devchain::testing
