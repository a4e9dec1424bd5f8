#include "service/batched_log.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "service/http/io_pool.h"

namespace service {
namespace {

// A buffer larger than this after a turn is given back rather than kept.
constexpr size_t kKeptCapacity = 64 << 10;

// The lines one loop thread holds. The lock is the loop's own except when a flush of all
// loops takes it.
struct TurnLines {
  std::mutex mu;
  std::string lines;
  bool posted = false;

  // Writes and forgets what is held; the caller holds `mu`.
  void WriteLocked() {
    if (!lines.empty()) common::WriteAll(STDOUT_FILENO, lines);
    lines.clear();
    if (lines.capacity() > kKeptCapacity) lines.shrink_to_fit();
  }
};

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<TurnLines>> all;
};

Registry& Lines() {
  static Registry* registry = new Registry;  // never destroyed: loops may log at exit
  return *registry;
}

// The calling thread's lines: registered on first use, written and unregistered when the
// thread ends.
class ThreadLines {
 public:
  ThreadLines() : lines_(std::make_shared<TurnLines>()) {
    Registry& r = Lines();
    std::lock_guard lock(r.mu);
    r.all.push_back(lines_);
  }
  ~ThreadLines() {
    {
      std::lock_guard lock(lines_->mu);
      lines_->WriteLocked();
    }
    Registry& r = Lines();
    std::lock_guard lock(r.mu);
    r.all.erase(std::remove(r.all.begin(), r.all.end(), lines_), r.all.end());
  }
  const std::shared_ptr<TurnLines>& get() const { return lines_; }

 private:
  std::shared_ptr<TurnLines> lines_;
};

void Add(std::string_view text) {
  boost::asio::io_context* loop = IoPool::ThisLoop();
  if (loop == nullptr) {
    common::WriteAll(STDOUT_FILENO, text);
    return;
  }
  thread_local ThreadLines mine;
  TurnLines& lines = *mine.get();
  std::lock_guard lock(lines.mu);
  lines.lines.append(text);
  if (lines.posted) return;
  try {
    // Posted from the loop's own thread: queued without a wake-up, run after the handlers
    // already queued in this turn.
    boost::asio::post(*loop, [held = mine.get()] {
      std::lock_guard lock(held->mu);
      held->posted = false;
      held->WriteLocked();
    });
    lines.posted = true;
  } catch (...) {
    lines.WriteLocked();  // no memory for the handler: write now rather than hold the line
  }
}

}  // namespace

LogSink BatchedStdoutSink() {
  return [](std::string_view s) { Add(s); };
}

void FlushBatchedLines() {
  Registry& r = Lines();
  std::lock_guard lock(r.mu);
  for (auto& lines : r.all) {
    std::lock_guard held(lines->mu);
    lines->WriteLocked();
  }
}

}  // namespace service
