// What a proposal needs of the client it works for: the node's stub, the endorser's stub (set
// only with compliance checks on) and the crypto suite that signs. XClient provides them over
// its connections; tests of assembly and signing provide them without any node.
#pragma once

#include "crypto/crypto_client.h"
#include "wire/proto/xchain.grpc.pb.h"
#include "wire/proto/xendorser.grpc.pb.h"

namespace chainclient {

class ChainAccess {
 public:
  virtual ~ChainAccess() = default;
  // Null when the client has no node connection.
  virtual pb::Xchain::StubInterface* xc() = 0;
  // Null when the client has no endorser connection.
  virtual pb::xendorser::StubInterface* ec() = 0;
  virtual const crypto::CryptoClient& suite() const = 0;
};

}  // namespace chainclient
