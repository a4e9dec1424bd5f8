// A client without any node or endorser: a proposal made on it can build, assemble and sign
// transactions from a pre-execution reply that the test sets, and any remote call fails as
// "node connection not set". Header-only, for test binaries.
#pragma once

#include <memory>

#include "chainclient/config/config.h"
#include "chainclient/transaction/chain_access.h"
#include "crypto/crypto_client.h"

namespace chainclient::testing_support {

class OfflineClient final : public ChainAccess {
 public:
  // The suite that `cfg` names.
  explicit OfflineClient(const CommConfig& cfg = CommConfig{}) : suite_(GetCryptoClient(cfg)) {}
  NodeCalls* xc() override { return nullptr; }
  EndorserCalls* ec() override { return nullptr; }
  const crypto::CryptoClient& suite() const override { return *suite_; }

 private:
  std::unique_ptr<crypto::CryptoClient> suite_;
};

}  // namespace chainclient::testing_support
