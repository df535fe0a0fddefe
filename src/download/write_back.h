// The write-back of one download: ranges whose bytes are in the file are
// handed to a thread of its own, which starts their write-out to the disk
// (start_write_out(), which may block while the device is busy), so that the
// connections never wait for the disk and the file is mostly clean when the
// download ends.
//
// Where the platform has no write-out (WRITE_OUT_SUPPORTED false) no thread
// runs and written() does nothing.
// Ownership: borrows the output file, which outlives it. Destroying it stops
// and joins the thread; ranges not started yet are left to the system.
// Thread: written() from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/task.h"
#include "download/byte_range.h"
#include "download/output_file.h"

namespace larkwell::download {

class WriteBack {
public:
    explicit WriteBack(OutputFile& file);
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    void written(ByteRange range);

private:
    void run(std::stop_token stop);

    OutputFile& file_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<ByteRange> ranges_;  // guarded by mutex_
    Task<void> thread_;
};

}  // namespace larkwell::download
