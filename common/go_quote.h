// Go-style quoting of a text: double quotes around it, backslash escapes inside, the
// form that Go's strconv.Quote and "%q" give. The access log shows request paths this
// way and the integer parser quotes its input in its error texts.
// Stateless free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends `text` to `out` in double quotes. `"` and `\` are backslash-escaped; \a \b \f \n
// \r \t \v use their two-character escapes; other controls below 0x20 and DEL become \xNN;
// every byte that is not part of valid UTF-8 becomes \xNN; other non-printable characters
// (C1 controls, separators other than the ASCII space, format characters, private use)
// become \uNNNN or \UNNNNNNNN; printable characters are copied as they are. Hex is
// lower-case.
void AppendGoQuoted(std::string& out, std::string_view text);

// The same, as a new string.
std::string GoQuoted(std::string_view text);

}  // namespace common
