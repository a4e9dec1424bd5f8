// A request body for tests and fuzz targets that arrives in reads of one fixed size, so that
// inputs also reach the readers' buffer edges (a line end in the same read as its line, or in
// the next one). It reads from the caller's text, which must outlive it. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "service/http/body_source.h"

namespace service::testing {

class ChunkedBodySource : public BodySource {
 public:
  ChunkedBodySource(std::string_view body, size_t read_size)
      : body_(body), read_size_(std::max<size_t>(read_size, 1)) {}
  size_t Read(char* out, size_t n) override {
    size_t k = std::min({n, read_size_, body_.size() - pos_});
    body_.copy(out, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string_view body_;
  size_t read_size_;
  size_t pos_ = 0;
};

// Splits a fuzz input into its first line (without the line end) and the rest.
inline std::pair<std::string_view, std::string_view> FirstLineAndRest(std::string_view input) {
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return {input, {}};
  return {input.substr(0, nl), input.substr(nl + 1)};
}

}  // namespace service::testing
