// Fuzz target of the message JSON reader: the first byte of an input picks the message (the
// endorser's pre-execution reply, a transaction, an invocation request), the rest is the JSON
// text. Whatever the reader accepts must write back, and the written form must read back to
// the same form: a text the endorser or the local chain reads is re-read byte for byte.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "wire/message_json.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xledger.pb.h"

namespace {

std::unique_ptr<google::protobuf::Message> NewMessage(uint8_t kind) {
  switch (kind % 3) {
    case 0:
      return std::make_unique<pb::PreExecWithSelectUTXOResponse>();
    case 1:
      return std::make_unique<pb::Transaction>();
    default:
      return std::make_unique<pb::InvokeRPCRequest>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto message = NewMessage(data[0]);
  if (!wire::FromMessageJson(json, message.get())) return 0;

  auto written = wire::ToMessageJson(*message);
  if (!written) __builtin_trap();
  auto again = NewMessage(data[0]);
  if (!wire::FromMessageJson(*written, again.get())) __builtin_trap();
  auto rewritten = wire::ToMessageJson(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
