// Fuzz target of the multipart reader: the first line of an input is the Content-Type value
// (its boundary parameter delimits the parts), the first byte after it picks the read size
// (1 to 64 KiB), the rest is the body. The body is read with the default value budget and with
// a small one, so that the budget refusal is reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/http/form.h"
#include "service/http/multipart.h"
#include "service/http/testing_chunked_body.h"

namespace {

void Parse(std::string_view boundary, std::string_view body, size_t read_size, size_t budget) {
  service::testing::ChunkedBodySource source(body, read_size);
  service::FormFields fields;
  bool ok = service::ParseMultipart(boundary, source, fields, budget);
  // A refused body leaves no fields behind.
  if (!ok && fields.size() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [content_type, rest] = service::testing::FirstLineAndRest(input);
  size_t read_size = rest.empty() ? 1 : size_t{1} << (static_cast<uint8_t>(rest[0]) % 17);
  std::string_view body = rest.empty() ? rest : rest.substr(1);

  auto boundary = service::ContentTypeParam(content_type, "boundary");
  if (!boundary) return 0;
  Parse(*boundary, body, read_size, service::kMultipartValueBudget);
  Parse(*boundary, body, read_size, 64);
  return 0;
}
