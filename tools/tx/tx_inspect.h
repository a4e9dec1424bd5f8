// What trovexacon-tx does, as functions: reading a transaction given as protobuf bytes or as
// their hex, and inspecting it as the node would: its message JSON form, digest and ID under
// its version's rule set, whether `txid` is that ID, every signature against its key JSON,
// every auth_require entry against its signer's address, and the balance of inputs and
// outputs. The checks are the shared transaction checker's. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wire/proto/xchain.pb.h"

namespace tools {

enum class TxForm { kAuto, kBinary, kHex };

// Auto takes the input as hex when, white space aside, it holds only an even number of hex
// digits (protobuf bytes of a real transaction never do), and as bytes otherwise.
common::Result<pb::Transaction> ReadTransaction(std::string_view input, TxForm form);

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
};

TxInspection InspectTransaction(const pb::Transaction& tx);

// The report trovexacon-tx prints.
std::string FormatInspection(const TxInspection& inspection);

}  // namespace tools
