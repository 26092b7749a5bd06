// SPDX-License-Identifier: MIT
#include "worker_thread.h"

#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fw {

struct WorkerThread::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

namespace {

// Two steps above normal: a nice value of -2 for this thread. Only allowed with the right
// to raise priorities; a refusal leaves the thread at normal priority.
void RaisePriority() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, -2);
}

} // namespace

namespace detail {

__attribute__((weak)) bool LaunchDetachedThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace detail

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body) {
    if (!body) return nullptr;
    auto state = std::make_shared<State>();
    const bool started = detail::LaunchDetachedThread([state, body = std::move(body)]() mutable {
        RaisePriority();
        body();
        body = nullptr; // release what the body holds before reporting the end
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
        }
        state->ended.notify_all();
    });
    if (!started) return nullptr;
    return std::make_shared<WorkerThread>(std::move(state));
}

bool WorkerThread::WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [this] { return state_->done; });
}

} // namespace fw
