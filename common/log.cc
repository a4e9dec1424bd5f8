/*
 * Builds each log line completely in memory, then passes it to a write loop that continues after
 * partial writes.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/time_text.h"

namespace common {

std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  return TimeText(std::chrono::system_clock::to_time_t(t), TimeZone::kLocal, "%Y/%m/%d %H:%M:%S");
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LogLine(std::string_view text) {
  std::string line = LocalDateTime();
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

}  // namespace common
