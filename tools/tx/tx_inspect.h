// What trovexacon-tx does, as functions: reading a transaction given as protobuf bytes or as
// their hex, and inspecting it as a node would without its ledger: its message JSON form,
// digest and ID under its version's rule set, whether `txid` is that ID, every signature
// against its key JSON, the initiator and every auth_require entry against the addresses that
// signed, and the balance of inputs and outputs. The checks are the shared transaction
// checker's, in the local chain's view; who may sign for a contract account only the chain
// knows, so that is taken from the transaction's own auth_require entries (and noted), or left
// open when they name no one. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "tools/tx/tx_input.h"
#include "wire/proto/xchain.pb.h"

namespace tools {

// Auto takes the input as hex when, white space aside, it holds only an even number of hex
// digits (protobuf bytes of a real transaction never do), and as bytes otherwise. Hex is
// decoded in the input's own storage. An input larger than the largest transaction (see
// tx_input.h) is refused as such.
common::Result<pb::Transaction> ReadTransaction(std::string input, TxForm form);

struct TxInspection {
  std::string message_json;  // empty when the transaction has no JSON form
  int version = 0;
  std::string rules;        // which digest rules the version selects
  std::string digest_hex;   // empty when it cannot be computed
  std::string id_hex;
  std::string txid_hex;
  bool id_matches = false;
  std::vector<std::string> signers;   // "initiator_signs[0]: <address>", for the reader
  std::vector<std::string> failures;  // every failed check, named; empty when all pass
  // Checks that need the chain's state and cannot be made offline (who may sign for a
  // contract account), named; neither passed nor failed.
  std::vector<std::string> undecided;
  // What was taken from the transaction as it stands: each contract account's signer as its
  // auth_require entry names it (whether the account allows that signer is the chain's).
  std::vector<std::string> notes;
};

TxInspection InspectTransaction(const pb::Transaction& tx);

// The report trovexacon-tx prints.
std::string FormatInspection(const TxInspection& inspection);

// trovexacon-tx's exit status for an inspection: 0 every check passed, 1 a check failed,
// 3 none failed but some cannot be made offline.
int InspectionExitStatus(const TxInspection& inspection);

}  // namespace tools
