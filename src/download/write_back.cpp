#include "download/write_back.h"

#include <utility>

#include "download/write_out.h"

namespace larkwell::download {

WriteBack::WriteBack(OutputFile& file) : file_(file) {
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
        ranges_.push_back(range);
    }
    wake_.notify_one();
}

void WriteBack::run(std::stop_token stop) {
    std::vector<ByteRange> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return !ranges_.empty(); })) return;
            batch = std::exchange(ranges_, {});
        }
        for (const ByteRange& range : batch) {
            if (stop.stop_requested()) return;
            file_.start_write_out(range);
        }
    }
}

}  // namespace larkwell::download
