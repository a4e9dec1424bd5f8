// The transaction checks that the node makes and that the local chain, the tests and
// trovexacon-tx share: from the bytes received and independently of the code that built
// the transaction, digest and ID recomputed, every signature verified against its public
// key JSON, signer addresses matched to auth_require, inputs and outputs balanced; and the
// rules those checks rest on (the contract-account name, the parts of an auth_require
// entry, a signature's signer). Stateless free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xledger.pb.h"

namespace chainclient {

struct TxCheckOptions {
  // The sum of the input amounts must equal the sum of the output amounts.
  bool require_balance = true;
  // One auth_require_signs entry per auth_require entry (false allows fewer,
  // as when further signers named in otherAuthRequire have not signed yet).
  bool require_all_auth_signs = true;
};

// Every problem found, in a readable form; empty when the transaction is sound.
std::vector<std::string> CheckTransaction(const pb::Transaction& tx,
                                          const TxCheckOptions& options = {});

// The same for the binary form of a pb.Transaction; undecodable bytes are a problem.
std::vector<std::string> CheckTransactionBytes(std::string_view bytes,
                                               const TxCheckOptions& options = {});

// A PostTx request as the node receives it (the binary form of a pb.TxStatus):
// the transaction's checks, plus txid equal to the transaction's and status UNCONFIRM.
std::vector<std::string> CheckPostTxRequestBytes(std::string_view bytes,
                                                 const TxCheckOptions& options = {});

// The address part of an auth_require entry: the text after the last "/", or
// the whole entry.
std::string AuthRequireAddress(std::string_view entry);
// The contract-account part: the text before the last "/", or empty.
std::string AuthRequireAccount(std::string_view entry);

// The contract-account name rule: "XC" and sixteen ASCII digits at the start (the rest,
// such as "@chain", is not examined).
bool IsContractAccountName(std::string_view name);

// The address of the key that made `sig` over `digest`; an error when the public key
// cannot be read, the signature does not verify, or the key has no address.
common::Result<std::string> SignerAddress(const pb::SignatureInfo& sig, std::string_view digest);

}  // namespace chainclient
