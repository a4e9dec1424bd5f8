// The message JSON form: one descriptor-driven writer and reader for every pb message.
// Writing is byte-exact (declared names and order, empties left out, base64 bytes, bare
// integers, sorted maps, the system string escaping) because digests and the endorser read it.
// Stateless free functions; safe from any thread for distinct or unchanging messages.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace wire {

// The message JSON form of `m`, with no whitespace and no trailing newline.
common::Result<std::string> ToMessageJson(const google::protobuf::Message& m);

// Reads a JSON object into `m` (fields it names are set over what `m` holds). Members match
// field names exactly, else ignoring letter case; unknown members are ignored; null leaves a
// field unset. Invalid JSON, a value of the wrong kind, bad base64 or an integer that is not
// whole or out of range fails the whole decode.
common::Status FromMessageJson(std::string_view json, google::protobuf::Message* m);

// Building blocks shared with the JSON digest encoding.
// Appends the message JSON form of `m` to `out`.
void AppendMessageJson(std::string& out, const google::protobuf::Message& m);
// Appends `bytes` as a quoted JSON string of their padded standard base64.
void AppendJsonBytes(std::string& out, std::string_view bytes);

}  // namespace wire
