#include "service/form.h"

#include <algorithm>
#include <cctype>

#include "service/multipart.h"
#include "service/url_codec.h"

namespace service {

void FormFields::Add(std::string name, std::string value) {
  fields_.try_emplace(std::move(name), std::move(value));
}

const std::string& FormFields::Get(std::string_view name) const {
  static const std::string kEmpty;
  auto it = fields_.find(std::string(name));
  return it == fields_.end() ? kEmpty : it->second;
}

std::string MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

FormFields ParseForm(std::string_view content_type, BodySource& body) {
  FormFields fields;
  std::string type = MediaType(content_type);
  if (type == "application/x-www-form-urlencoded") {
    // Read one byte past the limit to tell "exactly 10 MiB" from "more".
    std::string text;
    char chunk[16 << 10];
    while (text.size() <= kMaxUrlEncodedBody) {
      size_t want = std::min(sizeof chunk, kMaxUrlEncodedBody + 1 - text.size());
      size_t n = body.Read(chunk, want);
      if (n == 0) break;
      text.append(chunk, n);
    }
    // A body cut short yields nothing: the pairs read so far may end inside a value, and a
    // truncated description or contract account must never reach a transaction.
    if (text.size() > kMaxUrlEncodedBody || body.failed()) return fields;
    ParseUrlEncoded(text, [&](std::string name, std::string value) {
      fields.Add(std::move(name), std::move(value));
    });
  } else if (type == "multipart/form-data") {
    auto boundary = ContentTypeParam(content_type, "boundary");
    if (boundary) ParseMultipart(*boundary, body, fields);
  }
  return fields;
}

}  // namespace service
