// For test fakes that block (a gate a test opens, a wait for a flag): the blocking part runs
// on a thread of the test's own, and the awaiting coroutine resumes on its own executor by
// post, so that no loop thread ever blocks. Test-only.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

namespace service::testing {

// Runs `work` (returning a value) off the loop and returns what it returned, or raises what
// it raised.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> OffLoop(F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, R)>(
      [](auto handler, F work) {
        std::thread([handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr failure;
          R result{};
          try {
            result = work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), failure,
                                       result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        }).detach();
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace service::testing
