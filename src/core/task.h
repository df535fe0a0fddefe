// Tasks: work started on its own thread and awaited by whoever holds the Task.
//
//   Task<int> t = spawn([] { return 42; });
//   Result<int> r = t.wait();   // the value, or the task's abnormal end
//
// An abnormal end is an exception that escaped the task's function; wait()
// reports it as an Error "task failed: <what>". A Task that is destroyed
// without being waited for is detached and keeps running to its end.
// Thread: spawn() and wait() may be called from any thread; wait() once.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace larkwell {

std::string describe_exception(const std::exception_ptr& error);

template <typename T>
class Task {
public:
    Task() = default;
    explicit Task(std::future<T> future) : future_(std::move(future)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;

    bool valid() const { return future_.valid(); }

    // Blocks until the task ends. Returns its value or its abnormal end.
    Result<T> wait() {
        if (!future_.valid()) return fail("task failed: not started");
        try {
            if constexpr (std::is_void_v<T>) {
                future_.get();
                return {};
            } else {
                return future_.get();
            }
        } catch (...) {
            return fail("task failed: " + describe_exception(std::current_exception()));
        }
    }

private:
    std::future<T> future_;
};

// Starts `fn` on a new thread. The thread is detached: it ends when `fn` does.
// `fn` (and everything it captured) is destroyed before the result is
// published, so a waiter never sees a finished task still holding resources
// such as channel senders.
template <typename Fn>
auto spawn(Fn&& fn) -> Task<std::invoke_result_t<std::decay_t<Fn>>> {
    using T = std::invoke_result_t<std::decay_t<Fn>>;
    std::promise<T> promise;
    auto future = promise.get_future();
    std::thread([work = std::decay_t<Fn>(std::forward<Fn>(fn)), promise = std::move(promise)]() mutable {
        std::optional<std::decay_t<Fn>> body(std::move(work));
        try {
            if constexpr (std::is_void_v<T>) {
                (*body)();
                body.reset();
                promise.set_value();
            } else {
                T value = (*body)();
                body.reset();
                promise.set_value(std::move(value));
            }
        } catch (...) {
            body.reset();
            promise.set_exception(std::current_exception());
        }
    }).detach();
    return Task<T>(std::move(future));
}

}  // namespace larkwell
