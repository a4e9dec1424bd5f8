// What a proposal needs of the client it works for: the node's calls, the endorser's calls (set
// only with compliance checks on) and the crypto suite that signs. XClient provides them over
// its connections; tests of assembly and signing provide them without any node.
#pragma once

#include "chainclient/connection/calls.h"
#include "crypto/crypto_client.h"

namespace chainclient {

class ChainAccess {
 public:
  virtual ~ChainAccess() = default;
  // The node's calls (each picks its channel by its own request's size). Null when the
  // client has no node connection.
  virtual NodeCalls* xc() = 0;
  // Null when the client has no endorser connection.
  virtual EndorserCalls* ec() = 0;
  virtual const crypto::CryptoClient& suite() const = 0;
};

}  // namespace chainclient
