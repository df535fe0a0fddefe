/*
 * Runs one task that sums the download counters every interval and emits a Downloading event
 * whenever the sum moved; stop() has the task take a final reading, then joins it.
 */
#include "install/progress_reporter.h"

#include <algorithm>

namespace larkwell::install {

ProgressReporter::ProgressReporter(events::EventSink& sink, const std::deque<download::ByteCounter>& counters,
                                   std::uint64_t total)
    : sink_(sink), counters_(counters), total_(total) {
    // The task captures this, so it starts only after every member has been set.
    task_ = spawn([this](std::stop_token stop) { run(stop); });
}

void ProgressReporter::stop() {
    // A second call, such as the destructor's after an explicit stop(), returns here.
    if (!task_.valid()) return;
    task_.request_stop();
    (void)task_.wait();
    task_ = {};
}

void ProgressReporter::run(std::stop_token stop) {
    std::uint64_t reported = 0;  // the "Downloading" 0.0 event stands for nothing yet
    while (true) {
        // Sampled before summing, so a stop seen here still gets one full reading and the bytes
        // counted before stop() are reported.
        const bool last = stop.stop_requested();
        std::uint64_t sum = 0;
        for (const auto& counter : counters_) sum += counter.load();
        if (sum != reported) {
            reported = sum;
            // Example: 50 of 200 bytes gives 25.0; a sum above the total is capped at 100.
            const double progress = static_cast<double>(std::min(sum, total_)) / static_cast<double>(total_) * 100.0;
            sink_.emit_state({.state = events::InstallState::Downloading,
                              .role = std::nullopt,
                              .progress = progress,
                              .total_bytes = total_});
        }
        if (last) return;
        sleep_unless_stopped(stop, PROGRESS_INTERVAL);
    }
}

}  // namespace larkwell::install
