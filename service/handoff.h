// The hand-off from a callback (a node call's completion on the call queue's thread, a task
// on the crypto pool) back to the coroutine that awaits it: AwaitCallback<T>(start, token)
// runs `start` with a completion function, and when that function is called, on any thread,
// the outcome is posted to the awaiting handler's associated executor (the coroutine's event
// loop), never run on the calling thread; on the call queue's thread the posts of one batch of
// its completions are gathered, one per loop, at the batch's end. Until then the operation
// holds work on that executor, so a loop that runs until it has no work left waits for it.
//
// Cancellation: on a cancellation of the awaiting side (a terminal, partial or total signal on
// the handler's slot) the handler is completed at once with operation_aborted; the callback's
// work goes on, and its completion, when it comes, finds nobody to hand its outcome to and
// drops it. So the callback side must own what it needs (it must not point into the
// coroutine's frame).
//
// The executor's context must outlive the operation unless the awaiter is cancelled first (a
// loop that runs until it has no work left does: the operation holds work on it).
//
// `start` runs while the awaiting coroutine is suspended, so it may capture that coroutine's
// locals by reference; it must be trivially destructible (references, pointers, plain values:
// g++ 12 may destroy a coroutine's by-value argument twice, and Asio's initiation is one).
// Anything with a destructor is made inside `start`.
//
// The completion signature is void(std::exception_ptr, T): under use_awaitable, co_await
// yields the T, or raises the exception. T must be default-constructible and movable.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "chainclient/connection/call_queue.h"

namespace service {

// What a started operation calls, once, with its outcome.
template <class T>
using Complete = std::function<void(std::exception_ptr, T)>;

namespace handoff_detail {

// The outcomes handed over on the call queue's thread during one batch of its completions,
// by executor: each executor gets one post per batch, so that a loop is woken once for all of
// the batch's outcomes that are its own rather than once for each.
using Batched = std::vector<std::move_only_function<void()>>;
inline thread_local std::vector<std::pair<boost::asio::any_io_executor, Batched>> batched;

// Runs a loop's share of a batch. Should one of them raise, the rest are posted again before
// the exception leaves, so that no awaiting coroutine loses its outcome.
inline void RunBatched(boost::asio::any_io_executor ex, Batched& fns) {
  for (size_t i = 0; i < fns.size(); ++i) {
    try {
      fns[i]();
    } catch (...) {
      Batched rest(std::make_move_iterator(fns.begin() + i + 1),
                   std::make_move_iterator(fns.end()));
      boost::asio::post(ex, [ex, rest = std::move(rest)]() mutable { RunBatched(ex, rest); });
      throw;
    }
  }
}

inline void PostBatched() {
  auto groups = std::move(batched);
  batched.clear();
  for (auto& [ex, fns] : groups) {
    boost::asio::post(ex, [ex, fns = std::move(fns)]() mutable { RunBatched(ex, fns); });
  }
}

// Posts `f` to `ex`; on the call queue's thread, at the end of its batch of completions.
template <class Executor, class F>
void PostOrBatch(const Executor& ex, F&& f) {
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (chainclient::CallQueue::DeferToBatchEnd(&PostBatched)) {
      for (auto& [to, fns] : batched) {
        if (to == ex) {
          fns.emplace_back(std::forward<F>(f));
          return;
        }
      }
      batched.emplace_back(ex, Batched{}).second.emplace_back(std::forward<F>(f));
      return;
    }
  }
  boost::asio::post(ex, std::forward<F>(f));
}

template <class T, class Handler>
class State : public std::enable_shared_from_this<State<T, Handler>> {
 public:
  explicit State(Handler handler)
      : handler_(std::move(handler)), work_(boost::asio::make_work_guard(*handler_)) {}

  // Called from the handler's executor (where cancellation is emitted) right after the start.
  void WatchCancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type type) {
      if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
        return;
      }
      if (auto self = weak.lock()) {
        self->Hand(std::make_exception_ptr(
                       boost::system::system_error(boost::asio::error::operation_aborted)),
                   T{});
      }
    });
  }

  // Posts the outcome to the handler's executor, unless the handler has already been given one.
  void Hand(std::exception_ptr failure, T value) {
    std::optional<Handler> handler;
    std::optional<Work> work;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    auto ex = boost::asio::get_associated_executor(*handler);
    PostOrBatch(ex, [handler = std::move(*handler), work = std::move(*work),
                     failure = std::move(failure), value = std::move(value)]() mutable {
      // On the handler's executor: its slot is released before the handler runs.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      Handler h = std::move(handler);
      work.reset();
      std::move(h)(std::move(failure), std::move(value));
    });
  }

 private:
  using Work = decltype(boost::asio::make_work_guard(std::declval<Handler&>()));
  std::mutex mu_;
  std::optional<Handler> handler_;
  std::optional<Work> work_;
};

}  // namespace handoff_detail

// `start(Complete<T>)` begins the operation; see the header comment.
template <class T, class Token, class Start>
auto AwaitCallback(Start start, Token&& token) {
  static_assert(std::is_trivially_destructible_v<Start>,
                "capture by reference or plain values only; see the header comment");
  return boost::asio::async_initiate<Token, void(std::exception_ptr, T)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        auto state = std::make_shared<handoff_detail::State<T, Handler>>(std::move(handler));
        state->WatchCancellation();
        Complete<T> complete = [state](std::exception_ptr failure, T value) {
          state->Hand(std::move(failure), std::move(value));
        };
        try {
          start(std::move(complete));
        } catch (...) {
          state->Hand(std::current_exception(), T{});
        }
      },
      token, std::move(start));
}

}  // namespace service
