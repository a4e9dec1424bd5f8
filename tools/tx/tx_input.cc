#include "tools/tx/tx_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/hex.h"

namespace tools {

namespace {

bool HexOrSpace(char c) {
  return common::HexDigitValue(c) >= 0 || std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

common::Result<std::string> ReadInput(int fd, TxForm form) {
  const std::size_t bytes_limit = form == TxForm::kHex ? kMaxHexTextBytes : kMaxTransactionBytes;
  const std::size_t text_limit = form == TxForm::kBinary ? kMaxTransactionBytes : kMaxHexTextBytes;
  // One block for everything read, never moved: a file's size, or else (a pipe, a device)
  // the limit, of which only the pages written become memory in use.
  std::string input;
  struct stat st{};
  const bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  input.reserve(sized ? std::min(static_cast<std::size_t>(st.st_size), text_limit) + 1
                      : text_limit + 1);
  bool text_only = form != TxForm::kBinary;  // nothing but hex digits and white space yet
  char chunk[1 << 16];
  for (;;) {
    const std::size_t limit = text_only ? text_limit : bytes_limit;
    if (input.size() > limit) break;
    const ssize_t n = read(fd, chunk, std::min(sizeof chunk, limit + 1 - input.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(std::strerror(errno));
    }
    if (n == 0) break;
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    input.append(got);
    if (text_only && !std::all_of(got.begin(), got.end(), HexOrSpace)) {
      text_only = false;
      if (form == TxForm::kHex) break;  // the reader names the first such byte
    }
  }
  return input;
}

}  // namespace tools
