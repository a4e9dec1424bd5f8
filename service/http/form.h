// Form fields read from a request body: URL-encoded and multipart/form-data (named
// non-file parts only), first value wins, absent reads as empty. Parsing never fails
// loudly: what cannot be read is simply not there. Values (a mnemonic among them) and
// the body text they are decoded from are held in wiped storage. Not thread-safe; one
// per request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/secret.h"
#include "service/http/body_source.h"

namespace service {

// A URL-encoded body larger than this yields no fields at all.
inline constexpr size_t kMaxUrlEncodedBody = size_t{10} << 20;
// Memory allowance of a multipart body; non-file values may use 10 MiB beyond it.
inline constexpr size_t kMultipartMemory = size_t{32} << 20;
inline constexpr size_t kMultipartValueBudget = kMultipartMemory + (size_t{10} << 20);

class FormFields {
 public:
  // Keeps the first value of a name; later ones are ignored.
  void Add(std::string name, common::Secret value);
  // The first value of `name`, or the empty text; valid while the fields live.
  std::string_view Get(std::string_view name) const;
  size_t size() const { return fields_.size(); }
  // Bytes of the names and values kept.
  size_t bytes() const { return bytes_; }
  void Clear() {
    fields_.clear();
    bytes_ = 0;
  }

 private:
  std::unordered_map<std::string, common::Secret> fields_;
  size_t bytes_ = 0;
};

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type);

// Reads the body as far as the form rules need and returns its fields. Whatever is
// left unread stays in `body` for the caller to drain. Memory for the text, the fields
// and the operation's copies of them is taken from the body's share (BodySource::Reserve);
// when it cannot be had, there are no fields and the body's fault says so. Body bytes are
// only ever held in wiped storage, never in the coroutine's frame.
boost::asio::awaitable<FormFields> ReadForm(std::string_view content_type, BodySource& body);
// ReadForm run to its end on the calling thread, for a body in memory.
FormFields ParseForm(std::string_view content_type, BodySource& body);

}  // namespace service
