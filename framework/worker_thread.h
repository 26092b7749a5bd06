// SPDX-License-Identifier: MIT
// A worker thread that can be waited for with a time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace fw {

// Handle of a started worker. The thread runs detached and releases its own state when
// it ends; the handle shares that state, so it stays valid for as long as anyone holds
// it, even after the thread has ended.
class WorkerThread {
  public:
    // Starts body on a new thread at a raised priority (best effort: without the right to
    // raise it, the thread runs at normal priority). Returns nullptr when no thread could
    // be started; never throws.
    static std::shared_ptr<WorkerThread> Start(std::function<void()> body);

    // Waits until the body has returned, at most timeout (0: only looks). True when it
    // has ended.
    bool WaitFor(std::chrono::milliseconds timeout) const;

    struct State;
    explicit WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

namespace detail {
// Runs body on a new detached thread; false when the system refuses a thread. The
// definition in worker_thread.cpp is weak: a test links a definition of its own
// (tests/double/thread_double.cpp) to have the system refuse on demand.
bool LaunchDetachedThread(std::function<void()> body);
} // namespace detail

} // namespace fw
