// Transaction digest (what every signature signs) and transaction ID (stored in txid), both
// 32 raw bytes. The node recomputes both from the bytes it receives; `version` picks the rule
// set: 3 and above the binary stream, 2 and below (0 and negatives too) the JSON-lines text.
// Stateless free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "wire/proto/xledger.pb.h"

namespace wire {

// The digest: covers the body, not the signatures, txid, blockid or received_timestamp.
// Fails with "tx convert fail" when a string field is not valid UTF-8.
common::Result<std::string> MakeTxDigestHash(const pb::Transaction& tx);

// The ID: the digest's content plus the signatures. Same failure as MakeTxDigestHash.
common::Result<std::string> MakeTxId(const pb::Transaction& tx);

// SHA-256 of the SHA-256 of `data`, 32 raw bytes.
std::string DoubleSha256(std::string_view data);

}  // namespace wire
