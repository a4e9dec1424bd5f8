#include "service/http/off_loop.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

// g++ 12 inlines the frame allocation of Asio's awaitable (aligned_alloc inside its own
// operator new) and then takes the matching operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace service {
namespace {

std::mutex runner_mu;
std::shared_ptr<const OffLoopRunner> installed;

std::shared_ptr<const OffLoopRunner> Runner() {
  std::lock_guard lock(runner_mu);
  return installed;
}

// One pass handed to the runner: the awaiting handler waits in it, with work held on its
// executor, until the pass has run.
template <class Handler>
struct Hop {
  Hop(Handler h, std::function<void()>* p)
      : handler(std::move(h)), work(boost::asio::make_work_guard(handler)), pass(p) {}

  void Run() {
    std::exception_ptr failure;
    try {
      (*pass)();
    } catch (...) {
      failure = std::current_exception();
    }
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [handler = std::move(handler), work = std::move(work), failure]() mutable {
      work.reset();
      std::move(handler)(failure);
    });
  }

  Handler handler;
  decltype(boost::asio::make_work_guard(std::declval<Handler&>())) work;
  std::function<void()>* pass;
};

}  // namespace

void SetOffLoopRunner(OffLoopRunner runner) {
  auto next = runner ? std::make_shared<const OffLoopRunner>(std::move(runner)) : nullptr;
  std::lock_guard lock(runner_mu);
  installed = std::move(next);
}

boost::asio::awaitable<void> RunOffLoop(std::function<void()> pass) {
  auto runner = Runner();
  if (!runner) {
    pass();
    co_return;
  }
  // The initiation gets plain pointers: g++ 12 may destroy a by-value argument of it twice.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(
      [](auto handler, const OffLoopRunner* run, std::function<void()>* p) {
        auto hop = std::make_shared<Hop<decltype(handler)>>(std::move(handler), p);
        (*run)([hop] { hop->Run(); });
      },
      boost::asio::use_awaitable, runner.get(), &pass);
}

boost::asio::awaitable<void> RunOffLoopPast(size_t bytes, std::function<void()> pass) {
  if (!OffLoopWorthIt(bytes)) {
    pass();
    co_return;
  }
  co_await RunOffLoop(std::move(pass));
}

void PostOffLoop(std::function<void()> task) {
  auto runner = Runner();
  if (!runner) return task();
  (*runner)(std::move(task));
}

}  // namespace service
