// The "Downloading" events of a run: the downloads' byte counters read every
// PROGRESS_INTERVAL by a task of the reporter's own, one event whenever their
// sum changed: min(S, T) / T × 100 with S the bytes of every download's
// current attempt and T the release's total size. stop() takes a last
// reading, so the final event counts every byte, and joins the task: no
// progress event follows it.
//
// Thread: constructed and stopped on the run's thread; its task reads the
// counters (atomics written by the download tasks) and emits through `sink`.
// The counters and the sink outlive the reporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "core/task.h"
#include "download/byte_counter.h"
#include "events/event_coalescer.h"
#include "events/events.h"

namespace larkwell::install {

// The byte counters are read as often as the events they become are let
// through (events/event_coalescer.h): reading faster would only be thinned.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL = events::COALESCING_INTERVAL;

class ProgressReporter {
public:
    ProgressReporter(events::EventSink& sink, const std::deque<download::ByteCounter>& counters, std::uint64_t total);
    ~ProgressReporter() { stop(); }
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    void stop();

private:
    void run(std::stop_token stop);

    events::EventSink& sink_;
    const std::deque<download::ByteCounter>& counters_;
    const std::uint64_t total_;
    Task<void> task_;
};

}  // namespace larkwell::install
