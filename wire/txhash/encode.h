// The two digest encodings of a ledger transaction: the binary stream of version 3 and above
// and the JSON-lines text of version 2 and below. The node recomputes both from the bytes it
// receives, so their order and framing are fixed.
// Encoder writes into a caller-owned string (and a sink); not shareable while in use. Free functions are
// stateless.
#pragma once

#include <google/protobuf/map.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "wire/proto/xledger.pb.h"

namespace wire {

// Writes primitive values of the binary digest encoding: integers and bools as 8 big-endian
// bytes, strings and bytes as an 8-byte length then the bytes, maps as a count then key/value
// pairs in ascending byte order of keys.
// Receives an encoding piece by piece, in order.
using Sink = std::function<void(std::string_view)>;

class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}
  // Byte strings of kDirectBytes and more go to `sink` as they stand, right after what `out`
  // held so far, instead of being appended: a digest of a transaction with a large value
  // then never holds a copy of it. Flush() hands `out` over at the end.
  Encoder(std::string* out, Sink sink) : out_(out), sink_(std::move(sink)) {}
  static constexpr size_t kDirectBytes = 4096;

  void Encode(int64_t v);
  void Encode(int32_t v) { Encode(static_cast<int64_t>(v)); }  // widened with its sign
  void Encode(bool v) { Encode(static_cast<int64_t>(v ? 1 : 0)); }
  void EncodeString(std::string_view s) { EncodeBytes(s); }
  void EncodeBytes(std::string_view b);
  void EncodeMap(const google::protobuf::Map<std::string, std::string>& m);
  // Hands what `out` holds to the sink and empties it (nothing without a sink).
  void Flush();

 private:
  std::string* out_;
  Sink sink_;
};

// The binary digest stream of `tx` (version 3 and above). `include_signs` adds the signature
// lists and xuper_sign, as the ID needs.
std::string EncodeTxDigestStream(const pb::Transaction& tx, bool include_signs);
// The same bytes, handed to `sink` in pieces (large values without a copy).
void EncodeTxDigestStream(const pb::Transaction& tx, bool include_signs, const Sink& sink);

// The JSON digest text of `tx` (version 2 and below): JSON values, each ended by a line feed.
std::string EncodeTxData(const pb::Transaction& tx, bool include_signs);

}  // namespace wire
