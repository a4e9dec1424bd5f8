// A request body read piece by piece, so that no body is ever held whole.
// One source belongs to one request and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace service {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes into `out`; returns 0 at the end of the body or when the
  // connection failed (the body then simply ends early).
  virtual size_t Read(char* out, size_t n) = 0;
  // True when the body ended early: the connection failed or the body was malformed.
  virtual bool failed() const { return false; }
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
