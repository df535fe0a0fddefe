// Tasks: work started on a thread of its own and always joined by its owner.
//
//   Task<int> t = spawn([] { return 42; });
//   Task<void> u = spawn([](std::stop_token stop) { while (!stop.stop_requested()) ...; });
//   Result<int> r = t.wait();   // the value, or the task's abnormal end
//
// A function that takes a std::stop_token gets the task's own; it should
// return soon after a stop is requested. An abnormal end is an exception that
// escaped the function; wait() reports it as an Error "task failed: <what>".
// Destroying (or move-assigning over) a Task that was not waited for requests
// a stop and joins it: no task outlives its owner, so nothing it captured by
// reference can dangle.
// TaskGroup holds tasks nobody waits for one by one (commands of the window,
// timers); it joins them all when it is destroyed or stopped.
// sleep_unless_stopped() is a task's pause that a stop cuts short.
// Thread: spawn() and wait() may be called from any thread; wait() once.
// TaskGroup's members may be called from any thread; sleep_unless_stopped()
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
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
    Task(std::future<T> future, std::jthread thread) : future_(std::move(future)), thread_(std::move(thread)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            stop_and_join();
            future_ = std::move(other.future_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~Task() { stop_and_join(); }

    bool valid() const { return future_.valid(); }

    // Asks the task to stop; it still has to be waited for (or destroyed).
    void request_stop() { thread_.request_stop(); }

    // Blocks until the task ends. Returns its value or its abnormal end.
    Result<T> wait() {
        if (!future_.valid()) return fail("task failed: not started");
        future_.wait();
        if (thread_.joinable()) thread_.join();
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
    void stop_and_join() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

    std::future<T> future_;
    std::jthread thread_;
};

// Sleeps until `duration` has passed or a stop is requested on `stop`,
// whichever comes first. True when it slept the whole duration.
template <typename Rep, typename Period>
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    (void)wake.wait_for(lock, stop, duration, [] { return false; });  // only a stop or the time ends it
    return !stop.stop_requested();
}

namespace detail {
template <typename Fn>
decltype(auto) invoke_task(Fn& fn, std::stop_token stop) {
    if constexpr (std::is_invocable_v<Fn&, std::stop_token>)
        return fn(std::move(stop));
    else
        return fn();
}
template <typename Fn>
using task_result_t = decltype(invoke_task(std::declval<Fn&>(), std::stop_token()));
}  // namespace detail

// Starts `fn` on a new thread. `fn` (and everything it captured) is destroyed
// before the result is published, so a waiter never sees a finished task still
// holding resources such as channel senders.
template <typename Fn>
auto spawn(Fn&& fn) -> Task<detail::task_result_t<std::decay_t<Fn>>> {
    using Body = std::decay_t<Fn>;
    using T = detail::task_result_t<Body>;
    std::promise<T> promise;
    auto future = promise.get_future();
    std::jthread thread(
        [work = Body(std::forward<Fn>(fn)), promise = std::move(promise)](std::stop_token stop) mutable {
            std::optional<Body> body(std::move(work));
            try {
                if constexpr (std::is_void_v<T>) {
                    detail::invoke_task(*body, std::move(stop));
                    body.reset();
                    promise.set_value();
                } else {
                    T value = detail::invoke_task(*body, std::move(stop));
                    body.reset();
                    promise.set_value(std::move(value));
                }
            } catch (...) {
                body.reset();
                promise.set_exception(std::current_exception());
            }
        });
    return Task<T>(std::move(future), std::move(thread));
}

// Tasks started and forgotten by their starter but still owned: finished ones
// are joined when the next one starts, the rest when the group is stopped or
// destroyed (a stop is requested first). An exception escaping a task is
// swallowed; the function should handle its own failures.
class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { stop_and_join(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // `work` takes a std::stop_token or nothing. Returns false (and runs
    // nothing) once the group has been stopped.
    template <typename Fn>
    bool start(Fn&& work) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        reap_locked();
        entries_.emplace_back();
        Entry& entry = entries_.back();
        entry.thread =
            std::jthread([&entry, body = std::decay_t<Fn>(std::forward<Fn>(work))](std::stop_token stop) mutable {
                try {
                    detail::invoke_task(body, std::move(stop));
                } catch (...) {}
                entry.done.store(true);
            });
        return true;
    }

    // Requests a stop of every running task without waiting for them; tasks
    // started later are not affected.
    void request_stop() {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_) entry.thread.request_stop();
    }

    // Requests a stop of every task and joins them; later start() calls run
    // nothing.
    void stop_and_join() {
        std::list<Entry> entries;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            entries.swap(entries_);
        }
        for (auto& entry : entries) entry.thread.request_stop();
        for (auto& entry : entries)
            if (entry.thread.joinable()) entry.thread.join();
    }

private:
    struct Entry {
        std::atomic<bool> done{false};
        std::jthread thread;
    };
    void reap_locked() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done.load()) {
                if (it->thread.joinable()) it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::list<Entry> entries_;
    bool stopped_ = false;
};

}  // namespace larkwell
