// Passes over large request values, kept off the event loops. A loop serves many connections
// one step at a time, so a step that walks a whole value of many MiB (decoding a form, building
// the node call from it, quoting it in a reply text, rendering the reply, wiping and freeing it)
// holds up every other connection of that loop for as long as it lasts. Values of at least
// kOffLoopBytes have those passes run by the off-loop runner the program installs (the
// process's crypto pool); smaller ones, every ordinary request, stay on the loop, where a hop
// to another thread would cost more than the pass.
//
// RunOffLoop is a hop, not a detour: the awaiting coroutine stays suspended while the pass runs
// and resumes on its own executor once the pass has returned, so the request's steps keep their
// order and only the thread that does the pass changes. Without a runner installed (tests that
// install none) every pass runs in place, on the caller's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace service {

// Values (form texts, fields, reply texts) of at least this many bytes are walked off the loop.
inline constexpr size_t kOffLoopBytes = size_t{64} << 10;
inline bool OffLoopWorthIt(size_t bytes) { return bytes >= kOffLoopBytes; }

// Runs a task on some other thread, soon; thread-safe. The tasks given to it neither block nor
// raise.
using OffLoopRunner = std::function<void(std::function<void()>)>;

// Installs the runner every later pass uses (null: passes run in place). The program installs
// it before its loops serve; a test may swap it between its cases.
void SetOffLoopRunner(OffLoopRunner runner);

// Runs `pass` through the runner and resumes the awaiting coroutine on its own executor once
// `pass` has returned; raises what `pass` raised. Not cancellable, so `pass` may point into the
// awaiting coroutine's frame: the frame stays suspended until the pass is over.
boost::asio::awaitable<void> RunOffLoop(std::function<void()> pass);

// RunOffLoop for a pass over `bytes` bytes of values when OffLoopWorthIt(bytes); in place
// otherwise.
boost::asio::awaitable<void> RunOffLoopPast(size_t bytes, std::function<void()> pass);

// Runs `task` (which must not raise) through the runner, or in place without one, and returns
// without waiting.
void PostOffLoop(std::function<void()> task);

// Destroys `value` (a large buffer: its wipe, if it has one, and its free) through the runner,
// without waiting; in place without one.
template <class T>
void ReleaseOffLoop(T&& value) {
  auto box = std::make_shared<std::optional<std::decay_t<T>>>(std::forward<T>(value));
  // Reset inside the task, so that it happens there whatever copies of the task are made.
  PostOffLoop([box] { box->reset(); });
}

}  // namespace service
