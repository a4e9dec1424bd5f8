// JSON string writing with the one escaping this system uses everywhere: message JSON form,
// the JSON-lines digest text, HTTP replies and evm call arguments all go through it.
// Also the UTF-8 validity test that escaping and the ledger conversion share.
// Stateless free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends `s` to `out` as a quoted JSON string. `"` and `\` are backslash-escaped; \n \r \t use
// their two-character escapes; other bytes below 0x20 become \u00XX (lower-case hex); `<` `>`
// `&` become \u003c \u003e \u0026; U+2028 and U+2029 become \u2028 \u2029; every byte that is
// not part of a valid UTF-8 sequence becomes \ufffd; everything else is copied as is.
void AppendJsonString(std::string& out, std::string_view s);

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

}  // namespace common
