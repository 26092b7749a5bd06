// Replaces the framework's (weak) thread launcher in the tests that link this file.
#include "thread_double.h"

#include "worker_thread.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace {
std::atomic<int> refusals{0};
} // namespace

void thread_double::RefuseNextThreads(int count) {
    refusals.store(count > 0 ? count : 0);
}

bool fw::detail::LaunchDetachedThread(std::function<void()> body) {
    for (int pending = refusals.load(); pending > 0;) {
        if (refusals.compare_exchange_weak(pending, pending - 1)) return false;
    }
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
