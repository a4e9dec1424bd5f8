// Fuzz target of the form reader: the first line of an input is the Content-Type value, the
// first byte after it picks the read size (1 to 64 KiB), the rest is the body. Also runs the
// URL-encoded decoder and percent-decoding over the body directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/http/form.h"
#include "service/http/testing_chunked_body.h"
#include "service/http/url_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [content_type, rest] = service::testing::FirstLineAndRest(input);
  size_t read_size = rest.empty() ? 1 : size_t{1} << (static_cast<uint8_t>(rest[0]) % 17);
  std::string_view body = rest.empty() ? rest : rest.substr(1);

  service::testing::ChunkedBodySource source(body, read_size);
  service::FormFields fields = service::ParseForm(content_type, source);
  (void)fields.Get("id");

  size_t pairs = 0;
  service::ParseUrlEncoded(body, [&](std::string name, common::Secret value) {
    // A decoded pair is never longer than its text.
    if (name.size() + value.size() > body.size()) __builtin_trap();
    ++pairs;
  });
  for (auto mode : {service::DecodeMode::kPath, service::DecodeMode::kQueryPart}) {
    auto decoded = service::PercentDecode(body, mode);
    if (decoded && decoded->size() > body.size()) __builtin_trap();
  }
  return 0;
}
