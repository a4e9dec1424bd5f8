// A request body read piece by piece, so that no body is ever held whole, and the
// request's share of the body memory budget that readers take before they keep bytes.
// A connection's body is read asynchronously (ReadSome), a body in memory synchronously
// (Read). One source belongs to one request and is used by one thread at a time.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// The request's operation works on copies of its fields (the argument map, the request
// message, its wire form and transport buffers, the node's reply, the assembled transaction
// and its posted form, and with compliance checks their JSON forms for the endorser).
// Measured with an 8 MiB field (`scripts/attack.sh copies`), peak memory in multiples of the
// field, the field itself included: a write 8.0 to 8.5 and a query 6.0; with compliance
// checks a write 17.2 to 18.3 and a query 10.3. Each byte a reader keeps is charged with this
// many bytes more (a little above the measured peak), as it arrives, so that fields that could
// never run are refused before the rest of their body is read; the fields keep the charge for
// as long as the request lasts.
inline constexpr size_t kOperationCopies = 9;
inline constexpr size_t kComplianceOperationCopies = 19;

// Why a body ended before its end.
enum class BodyFault {
  kNone,
  kCutShort,   // the peer closed or reset the connection
  kMalformed,  // broken framing (chunk sizes, extensions, trailers)
  kTimedOut,   // the next piece did not arrive in time
  kTooLong,    // past the largest body read at all
  kNoMemory,   // the memory budget could not give the request its share
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes into `out`; returns 0 at the end of the body or when it ended
  // early (fault() then says why). A source in memory answers at once.
  virtual size_t Read(char* /*out*/, size_t /*n*/) { return 0; }
  // The same, for a source that waits for its peer; by default Read.
  virtual boost::asio::awaitable<size_t> ReadSome(char* out, size_t n) { co_return Read(out, n); }
  // True when the body ended early.
  bool failed() const { return fault() != BodyFault::kNone; }
  virtual BodyFault fault() const { return BodyFault::kNone; }
  // The length the request announced (Content-Length), when it did.
  virtual std::optional<uint64_t> announced_length() const { return std::nullopt; }
  // Takes `bytes` more of the memory budget for what a reader keeps of this body; false
  // (and fault() kNoMemory) when the budget cannot give them. Released when the request ends.
  virtual bool Reserve(size_t /*bytes*/) { return true; }
  // Gives back part of what Reserve took, once the reader no longer keeps it.
  virtual void Unreserve(size_t /*bytes*/) {}
  // The copies charged with each byte of the fields (kOperationCopies or, with compliance
  // checks, kComplianceOperationCopies).
  virtual size_t operation_copies() const { return kOperationCopies; }
};

// A body held in memory, for requests built in tests.
class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  size_t Read(char* out, size_t n) override {
    size_t k = std::min(n, body_.size() - pos_);
    body_.copy(out, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

}  // namespace service
