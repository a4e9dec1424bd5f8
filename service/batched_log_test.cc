// The access log's batching: a loop's lines come out whole and in order after the turn
// that logged them, nothing is lost when a loop ends or when the process flushes before
// leaving, and a thread that runs no loop writes at once. Standard output is swapped for a
// pipe while a test runs.
#include "service/batched_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "service/http/io_pool.h"

namespace service {
namespace {

// Standard output goes to a non-blocking pipe for the fixture's life.
class BatchedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    ASSERT_EQ(::fcntl(pipe_[0], F_SETFL, O_NONBLOCK), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(pipe_[1], STDOUT_FILENO), STDOUT_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // What the pipe holds now.
  std::string Written() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Waits up to two seconds for `want` bytes.
  std::string WaitFor(size_t want) {
    std::string out;
    for (int i = 0; i < 200 && out.size() < want; ++i) {
      out += Written();
      if (out.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(BatchedLogTest, LoopLinesComeOutTogetherAfterTheTurn) {
  LogSink sink = BatchedStdoutSink();
  IoPool pool(1);
  ASSERT_TRUE(pool.Start());
  std::promise<std::string> during;
  boost::asio::post(pool.Next(), [&] {
    sink("one\n");
    sink("two\n");
    sink("three\n");
    during.set_value(Written());  // still within the turn
  });
  EXPECT_EQ(during.get_future().get(), "");
  EXPECT_EQ(WaitFor(14), "one\ntwo\nthree\n");
  pool.Stop();
}

TEST_F(BatchedLogTest, NothingIsLostWhenTheLoopStopsOrTheProcessFlushes) {
  LogSink sink = BatchedStdoutSink();
  {
    // A loop stopped before its flush ran writes its lines as its thread ends.
    IoPool pool(1);
    ASSERT_TRUE(pool.Start());
    std::promise<void> logged;
    boost::asio::io_context& loop = pool.Next();
    boost::asio::post(loop, [&] {
      sink("held\n");
      loop.stop();
      logged.set_value();
    });
    logged.get_future().get();
    pool.Stop();
    EXPECT_EQ(Written(), "held\n");
  }
  // A process that leaves with its loops still running flushes them from another thread.
  IoPool pool(1);
  ASSERT_TRUE(pool.Start());
  std::promise<void> logged;
  std::promise<void> release;
  boost::asio::post(pool.Next(), [&] {
    sink("pending\n");
    logged.set_value();
    release.get_future().wait();  // the turn goes on: its own flush cannot run yet
  });
  logged.get_future().get();
  FlushBatchedLines();
  EXPECT_EQ(Written(), "pending\n");
  release.set_value();
  pool.Stop();
  EXPECT_EQ(Written(), "");
}

TEST_F(BatchedLogTest, AThreadWithoutALoopWritesAtOnce) {
  LogSink sink = BatchedStdoutSink();
  sink("now\n");
  EXPECT_EQ(Written(), "now\n");
}

}  // namespace
}  // namespace service
