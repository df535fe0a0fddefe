// The write-back of one download: ranges whose bytes are in the file are
// handed to a thread of its own, which starts their write-out to the disk
// (start_write_out(), which may block while the device is busy) once they have
// been in the page cache for WRITE_OUT_AGE, so that the connections never wait
// for the disk and a long download leaves only its last seconds dirty for the
// unpacking that follows.
//
// Why not at once: the archive is unpacked and removed within seconds of its
// last byte, and bytes still in the page cache then never reach the disk at
// all, while bytes written out cost a block allocation now and freeing those
// blocks at the removal (on a disk with online discard about 0.45 s per GiB,
// waited for by the removal). A download that ends within WRITE_OUT_AGE leaves
// nothing to write out; the dirty pile that slows an unpack comes from long
// downloads, and their bytes still go to the disk as they arrive, 5 s late.
//
// Where the platform has no write-out (WRITE_OUT_SUPPORTED false) no thread
// runs and written() does nothing.
// Ownership: the write-out function borrows the output file, which outlives
// this. Destroying it stops and joins the thread; ranges not started yet are
// left to the system.
// Thread: written() from any thread; the write-out runs on the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/task.h"
#include "download/byte_range.h"

namespace larkwell::download {

inline constexpr std::chrono::seconds WRITE_OUT_AGE{5};

class WriteBack {
public:
    using WriteOut = std::function<void(ByteRange)>;
    explicit WriteBack(WriteOut write_out, std::chrono::milliseconds age = WRITE_OUT_AGE);
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    void written(ByteRange range);

private:
    using Clock = std::chrono::steady_clock;
    struct Written {
        ByteRange range;
        Clock::time_point due;
    };
    void run(std::stop_token stop);

    const WriteOut write_out_;
    const std::chrono::milliseconds age_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Written> ranges_;  // guarded by mutex_; in the order handed, so by due time
    Task<void> thread_;
};

}  // namespace larkwell::download
