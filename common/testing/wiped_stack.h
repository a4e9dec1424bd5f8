// Test support: runs a piece of the test's own secret handling on a thread whose stack
// the test owns and unmaps afterwards, so no spilled register, local array or callee
// frame of that work is left for a later memory scan to find. A thread's stack is
// otherwise kept (the main thread's for the whole process, a cached thread's near its
// top), and what a call leaves there depends on the compiler and the CPU's code paths.
// Blocks until `work` has returned. Not for code under test: the service's own copies
// must be found, not hidden.
#pragma once

#include <functional>

namespace common::testing {

void RunOnWipedStack(const std::function<void()>& work);

}  // namespace common::testing
