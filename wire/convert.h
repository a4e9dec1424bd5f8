// The ledger form of a transaction: what a protobuf reader sees after one binary encode and
// decode. Digest and ID are computed over this form, so text that is not valid UTF-8 (which
// the encoder refuses) fails the conversion with "tx convert fail", silently.
// Stateless free functions; safe from any thread.
#pragma once

#include "common/error.h"
#include "wire/proto/xledger.pb.h"

namespace wire {

// The transaction after a binary encode and decode, or "tx convert fail".
common::Result<pb::Transaction> TxToXledger(const pb::Transaction& tx);

// Succeeds when every string field of `tx` (map keys included) is valid UTF-8, the one
// condition under which the binary encoding can fail; otherwise "tx convert fail".
common::Status CheckTxText(const pb::Transaction& tx);

}  // namespace wire
