// A directory that receives copies of transactions for later inspection (trovexacon-tx): the
// service's posts and the local chain's receipts, when their dump setting is on. Each Write
// makes one new file "<nanoseconds>-<sequence>-<id hex>-<outcome>.pb" with owner-only
// permissions; names come from digits, hex and a fixed outcome word only, whatever the
// transaction holds, and no file is ever overwritten or followed through a link.
// Open once at start; Write is thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

class DumpDir {
 public:
  // Opens `path`, creating it with mode 0700 when it does not exist. Fails when it cannot be
  // made or opened as a directory (a symbolic link to one is refused).
  static Result<std::shared_ptr<DumpDir>> Open(const std::string& path);
  ~DumpDir();
  DumpDir(const DumpDir&) = delete;
  DumpDir& operator=(const DumpDir&) = delete;

  // Writes `bytes` as a new file. `id` is the transaction ID (raw bytes; at most 32 of them
  // name the file, as hex); `outcome` a lower-case word chosen by the caller's code.
  // Returns the file name.
  Result<std::string> Write(std::string_view id, std::string_view outcome,
                            std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  DumpDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  std::atomic<unsigned long> sequence_{0};
};

}  // namespace common
