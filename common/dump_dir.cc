/*
 * Holds a directory descriptor from open to destruction and creates every dump file relative to
 * it, so later writes reach the same directory even if its path is renamed. The outcome word is
 * checked before anything is created, and system call failures come back as errors carrying the
 * errno text.
 */
#include "common/dump_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/hex.h"
#include "common/log.h"

namespace common {
namespace {

std::string Reason() { return std::strerror(errno); }

bool IsWord(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<DumpDir>> DumpDir::Open(const std::string& path) {
  const std::string context = "transaction dump directory " + path;
  if (path.empty()) return Fail("transaction dump directory: the path is empty");
  // EEXIST passes whatever already sits at the path; the open below then rejects a file or a link.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(context + ": " + Reason());
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(context + ": " + Reason());
  return std::shared_ptr<DumpDir>(new DumpDir(path, fd));
}

DumpDir::~DumpDir() { close(fd_); }

Result<std::string> DumpDir::Write(std::string_view id, std::string_view outcome,
                                   std::string_view bytes) {
  if (!IsWord(outcome)) return Fail("transaction dump: bad outcome word");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // fetch_add returns the old value, so numbering starts at 0 and two writes in the same
  // nanosecond still get different names. If a name exists anyway, O_EXCL makes the open fail.
  std::string name = std::to_string(ns) + "-" + std::to_string(sequence_.fetch_add(1)) + "-" +
                     (id.empty() ? std::string("noid") : Hex(id.substr(0, 32))) + "-" +
                     std::string(outcome) + ".pb";
  const int fd =
      openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("transaction dump " + name + ": " + Reason());
  const bool ok = WriteAll(fd, bytes);
  // Read errno before close(), which may change it.
  const std::string why = ok ? "" : Reason();
  // close() runs even after a failed write, so the descriptor is released, and its own failure
  // counts too.
  if (close(fd) != 0 || !ok) return Fail("transaction dump " + name + ": " + (ok ? Reason() : why));
  return name;
}

}  // namespace common
