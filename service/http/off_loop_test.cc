// The hop off the loop: a pass runs on the runner's thread and the awaiting coroutine resumes
// on its own loop's thread after it, with what the pass raised; without a runner the pass runs
// in place; a released value is destroyed by the runner.
#include "service/http/off_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/http/testing_off_loop_runner.h"

// g++ 12 inlines the frame allocation of Asio's awaitable (aligned_alloc inside its own
// operator new) and then takes the matching operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace service {
namespace {

struct Seen {
  std::thread::id pass;
  std::thread::id resumed;
  std::vector<std::string> steps;
  std::string raised;
};

boost::asio::awaitable<void> Hop(Seen& seen, bool raise) {
  seen.steps.push_back("before");
  try {
    co_await RunOffLoop([&] {
      seen.pass = std::this_thread::get_id();
      seen.steps.push_back("pass");
      if (raise) throw std::runtime_error("the pass failed");
    });
  } catch (const std::runtime_error& e) {
    seen.raised = e.what();
  }
  seen.resumed = std::this_thread::get_id();
  seen.steps.push_back("after");
}

Seen RunOnLoop(bool raise) {
  boost::asio::io_context loop;
  Seen seen;
  boost::asio::co_spawn(loop, Hop(seen, raise), [](std::exception_ptr failure) {
    EXPECT_FALSE(failure);
  });
  loop.run();
  return seen;
}

TEST(OffLoopTest, APassRunsOnTheRunnerAndTheCoroutineResumesOnItsLoop) {
  for (const bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "the pass raises" : "the pass returns");
    testing::TestOffLoopRunner runner;
    const Seen seen = RunOnLoop(raise);
    EXPECT_NE(seen.pass, std::this_thread::get_id());
    EXPECT_EQ(seen.resumed, std::this_thread::get_id());
    EXPECT_EQ(seen.steps, (std::vector<std::string>{"before", "pass", "after"}));
    EXPECT_EQ(seen.raised, raise ? "the pass failed" : "");
  }
}

TEST(OffLoopTest, WithoutARunnerThePassRunsInPlace) {
  const Seen seen = RunOnLoop(/*raise=*/true);
  EXPECT_EQ(seen.pass, std::this_thread::get_id());
  EXPECT_EQ(seen.steps, (std::vector<std::string>{"before", "pass", "after"}));
  EXPECT_EQ(seen.raised, "the pass failed");
}

// Records the thread that destroys it.
struct Noted {
  std::thread::id* destroyed_on;
  Noted(std::thread::id* on) : destroyed_on(on) {}
  Noted(Noted&& other) noexcept : destroyed_on(other.destroyed_on) { other.destroyed_on = nullptr; }
  ~Noted() {
    if (destroyed_on != nullptr) *destroyed_on = std::this_thread::get_id();
  }
};

TEST(OffLoopTest, AReleasedValueIsDestroyedByTheRunner) {
  std::thread::id destroyed_on;
  {
    testing::TestOffLoopRunner runner;
    ReleaseOffLoop(Noted(&destroyed_on));
  }  // the runner runs what it was given before it goes
  EXPECT_NE(destroyed_on, std::thread::id());
  EXPECT_NE(destroyed_on, std::this_thread::get_id());

  ReleaseOffLoop(Noted(&destroyed_on));
  EXPECT_EQ(destroyed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace service
