// Answers connections that the server cannot take (past the cap, or no thread for them)
// with 503 and "Connection: close", then keeps each for a moment to read what the client
// still sends, so that the kernel does not answer that with a reset that would destroy the
// reply. One thread for all of them, started with Start; never blocks the caller.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace service {

class Refuser {
 public:
  Refuser() = default;
  ~Refuser() { Stop(); }
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;

  // False when the thread could not be started; refusals then close at once.
  bool Start();
  // Closes every connection still held and ends the thread.
  void Stop();
  // Sends the 503 on `fd`, which the refuser then owns and closes.
  void Refuse(int fd);

 private:
  struct Held {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  // More held connections than this are closed at once, oldest first.
  static constexpr size_t kMaxHeld = 4096;
  static constexpr auto kLinger = std::chrono::milliseconds(500);

  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Held> incoming_;
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace service
