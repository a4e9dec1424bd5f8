// Reading trovexacon-tx's input: a file or standard input, read no further than the largest
// transaction could be in the form asked for, so that an endless or huge input (/dev/zero)
// ends in a clear refusal instead of exhausting memory. Also those limits. Free functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace tools {

enum class TxForm { kAuto, kBinary, kHex };

// The largest transaction taken: the largest message the local chain receives (a PostTx
// carrying a larger one is refused in transport).
inline constexpr std::size_t kMaxTransactionBytes = std::size_t{64} << 20;
// Hex text: two digits a byte, and white space up to a quarter of the digits again.
inline constexpr std::size_t kMaxHexDigits = 2 * kMaxTransactionBytes;
inline constexpr std::size_t kMaxHexTextBytes = kMaxHexDigits + kMaxHexDigits / 4;

// Reads `fd` to its end, or until more was read than any transaction of `form` can be (hex
// and white space up to kMaxHexTextBytes; anything else, in kAuto or kBinary, up to
// kMaxTransactionBytes; in kHex the first byte that is neither ends it): the caller then
// sees an input over its limit. The bytes are read into one block that is never moved (a
// regular file's size, else the limit), so that reading holds the input once.
// Fails, with the system's reason, only when reading fails (a directory, an I/O error).
common::Result<std::string> ReadInput(int fd, TxForm form);

}  // namespace tools
