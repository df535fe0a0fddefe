#include "core/uninterruptible.h"

#include <atomic>
#include <thread>

namespace larkwell {

namespace {
std::atomic<int> OPEN{0};
}  // namespace

Uninterruptible::Uninterruptible() { OPEN.fetch_add(1); }

Uninterruptible::~Uninterruptible() { OPEN.fetch_sub(1); }

bool wait_until_interruptible(std::chrono::milliseconds limit) {
    // Polled: std::atomic::wait has no time limit, and the caller is quitting.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (OPEN.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace larkwell
