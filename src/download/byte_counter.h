// The byte count of one download, counted where its bytes reach the file and
// read by one place at a steady rate (the installation run's progress task),
// so that no message travels per chunk.
// Thread: add() from the part threads, load() from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace larkwell::download {

class ByteCounter {
public:
    void add(std::uint64_t bytes) { value_.fetch_add(bytes, std::memory_order_relaxed); }
    void reset() { value_.store(0, std::memory_order_relaxed); }
    std::uint64_t load() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

}  // namespace larkwell::download
