// Percent-decoding of request paths and form texts, and the URL-encoded form
// decoder ("a=1&b=2"). Pure functions over texts; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace service {

enum class DecodeMode {
  kPath,       // "+" stays "+"
  kQueryPart,  // "+" is a space
};

// Decodes %XX escapes; nullopt when an escape is malformed (not "%" and two hex digits).
std::optional<std::string> PercentDecode(std::string_view text, DecodeMode mode);

// The same into wiped storage, for form values that may be secrets; false when an
// escape is malformed (`out` is then cleared).
bool PercentDecodeSecret(std::string_view text, DecodeMode mode, common::Secret& out);

// Decodes "name=value&..." pairs in order and hands each to `add`. A pair holding ";"
// or a malformed escape is skipped; an empty pair is skipped; a name without "=" has
// an empty value.
void ParseUrlEncoded(std::string_view text,
                     const std::function<void(std::string name, common::Secret value)>& add);

}  // namespace service
