// The loops that serve connections: one io_context per thread, one thread per CPU of the
// process's affinity mask unless told otherwise, and connections handed out to them in
// turn. A connection stays on its loop for its life, so everything it touches is touched
// by one thread. Start and Stop from the owner's thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace service {

class IoPool {
 public:
  // `loops` 0: the CPUs the process may run on (sched_getaffinity).
  explicit IoPool(size_t loops);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the threads; false, with none running, when the system refuses one.
  bool Start();
  // The loop for the next connection.
  boost::asio::io_context& Next() {
    boost::asio::io_context& io = Peek();
    Advance();
    return io;
  }
  // The same in two steps: the loop Next would give, and the step to the one after it. Only
  // one thread (the accepting one) hands out loops.
  boost::asio::io_context& Peek() { return loops_[next_]->io; }
  void Advance() { next_ = (next_ + 1) % loops_.size(); }
  size_t size() const { return loops_.size(); }
  // Lets the loops end once they have no work, stops them, and joins their threads.
  // Pending coroutines are destroyed with the loops.
  void Stop();
  // Whether the calling thread is one of the loops.
  bool OnLoop() const;

  // The CPUs of the process's affinity mask (at least 1).
  static size_t AffinityCpus();
  // The loop the calling thread runs, or nullptr on any other thread.
  static boost::asio::io_context* ThisLoop();

 private:
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace service
