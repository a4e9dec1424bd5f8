#include "service/http/form.h"

#include <algorithm>
#include <cctype>

#include "service/http/multipart.h"
#include "service/http/off_loop.h"
#include "service/http/run_in_place.h"
#include "service/http/url_codec.h"

namespace service {
namespace {

// What is read of a body's rest after its form: enough to reach the end of a normal
// body (a multipart epilogue, the chunked terminator and trailers) and so to see
// whether its framing was sound.
constexpr size_t kTailCheck = 64 << 10;

// What each byte of kept text is charged: itself, and the operation's copies of the field it
// becomes. The copies are charged as the text arrives, not once it is whole, so that a body
// whose fields could never run beside the others is refused before the rest of it is read.
// The text and its decoded fields exist together while it is parsed; that fits in the charge.
size_t ChargePerByte(const BodySource& body) {
  return 1 + std::max<size_t>(body.operation_copies(), 1);
}

// Reads a URL-encoded body of at most kMaxUrlEncodedBody bytes into `text`, taking its
// memory from the body's budget share as the text grows (ChargePerByte for each byte of
// room). `reserved` is the room charged for. False when the body is larger, failed, or its
// memory could not be had. The body may carry a mnemonic as it was typed, so it is read
// straight into wiped storage.
boost::asio::awaitable<bool> ReadUrlEncoded(BodySource& body, common::Secret& text,
                                            size_t& reserved) {
  const size_t charge = ChargePerByte(body);
  constexpr size_t kCeiling = kMaxUrlEncodedBody + 1;  // one past the limit tells "more"
  auto announced = body.announced_length();
  // A body announced as larger yields nothing, so none of it is read here.
  if (announced && *announced > kMaxUrlEncodedBody) co_return false;
  size_t capacity = announced ? static_cast<size_t>(*announced) + 1 : size_t{64} << 10;
  capacity = std::min(capacity, kCeiling);
  if (!body.Reserve(capacity * charge)) co_return false;
  reserved = capacity;
  text.Reserve(capacity);
  constexpr size_t kChunk = 16 << 10;
  while (text.size() < kCeiling) {
    if (text.size() == reserved) {
      size_t grown = std::min(reserved * 2, kCeiling);
      if (!body.Reserve((grown - reserved) * charge)) co_return false;
      reserved = grown;
      text.Reserve(grown);
    }
    size_t want = std::min(kChunk, reserved - text.size());
    size_t at = text.size();
    text.Resize(at + want);
    size_t n = co_await body.ReadSome(text.data() + at, want);
    text.Resize(at + n);
    if (n == 0) break;
  }
  co_return text.size() <= kMaxUrlEncodedBody && !body.failed();
}

// The scratch is wiped storage: what it reads may be a secret, and a coroutine's frame is
// reused without a wipe.
boost::asio::awaitable<void> ReadTail(BodySource& body) {
  common::Secret chunk = common::Secret::Zeroed(16 << 10);
  for (size_t total = 0; total < kTailCheck;) {
    size_t n = co_await body.ReadSome(chunk.data(), chunk.size());
    if (n == 0) co_return;
    total += n;
  }
}

}  // namespace

void FormFields::Add(std::string name, common::Secret value) {
  size_t size = name.size() + value.size();
  if (fields_.try_emplace(std::move(name), std::move(value)).second) bytes_ += size;
}

std::string_view FormFields::Get(std::string_view name) const {
  auto it = fields_.find(std::string(name));
  return it == fields_.end() ? std::string_view() : it->second.view();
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

boost::asio::awaitable<FormFields> ReadForm(std::string_view content_type, BodySource& body) {
  FormFields fields;
  std::string type = MediaType(content_type);
  if (type == "application/x-www-form-urlencoded") {
    common::Secret text;
    size_t reserved = 0;
    // A body cut short yields nothing: the pairs read so far may end inside a value, and a
    // truncated description or contract account must never reach a transaction.
    bool whole = co_await ReadUrlEncoded(body, text, reserved);
    // Decoding a large text and wiping it are passes over all of it: off the loop.
    co_await RunOffLoopPast(text.size(), [&] {
      if (whole) {
        // The decoded fields are never longer than the text, so the text's charge covers them
        // and their copies.
        ParseUrlEncoded(text, [&](std::string name, common::Secret value) {
          fields.Add(std::move(name), std::move(value));
        });
      }
      text = common::Secret();  // released (and wiped) before the operation runs
    });
    body.Unreserve((reserved - fields.bytes()) * ChargePerByte(body));
  } else if (type == "multipart/form-data") {
    // The multipart reader charges each kept value and its copies as the value grows.
    auto boundary = ContentTypeParam(content_type, "boundary");
    // (Two statements: g++ 12 miscompiles a co_await on the right of &&.)
    bool parsed = false;
    if (boundary) parsed = co_await ReadMultipart(*boundary, body, fields);
    if (parsed) {
      co_await ReadTail(body);
      if (body.failed()) fields.Clear();
    }
  }
  co_return fields;
}

FormFields ParseForm(std::string_view content_type, BodySource& body) {
  return RunInPlace(ReadForm(content_type, body));
}

}  // namespace service
