/*
 * Queues each written range with a due time of now plus age_, and lets one thread hand each range
 * to write_out_ once it is due. written() only appends under mutex_ and notifies. run() sleeps
 * until the oldest range is due, moves every due range into a local batch, and calls write_out_
 * with the lock released, so writers never wait on the disk.
 */
#include "download/write_back.h"

#include <utility>
#include <vector>

#include "download/write_out.h"

namespace larkwell::download {

WriteBack::WriteBack(WriteOut write_out, std::chrono::milliseconds age) : write_out_(std::move(write_out)), age_(age) {
    // Without write-out support no thread starts, so thread_ stays invalid and written() returns
    // at once.
    if constexpr (WRITE_OUT_SUPPORTED) thread_ = spawn([this](std::stop_token stop) { run(stop); });
}

WriteBack::~WriteBack() {
    if (!thread_.valid()) return;
    thread_.request_stop();
    (void)thread_.wait();
}

void WriteBack::written(ByteRange range) {
    if (!thread_.valid() || range.end <= range.first) return;
    {
        std::lock_guard lock(mutex_);
        ranges_.push_back({.range = range, .due = Clock::now() + age_});
    }
    wake_.notify_one();
}

void WriteBack::run(std::stop_token stop) {
    std::vector<ByteRange> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return !ranges_.empty(); })) return;
            const Clock::time_point due = ranges_.front().due;
            // Sleeps until the oldest range is due; a new range never is sooner.
            if (Clock::now() < due) {
                (void)wake_.wait_until(lock, stop, due, [] { return false; });
                if (stop.stop_requested()) return;
            }
            const auto now = Clock::now();
            while (!ranges_.empty() && ranges_.front().due <= now) {
                batch.push_back(ranges_.front().range);
                ranges_.pop_front();
            }
        }
        // Stop is checked between ranges, so the destructor waits for at most one write-out in
        // progress.
        for (const ByteRange& range : batch) {
            if (stop.stop_requested()) return;
            write_out_(range);
        }
        batch.clear();
    }
}

}  // namespace larkwell::download
