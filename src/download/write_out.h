// Starting the write-out of a range of a file to the disk without waiting for
// it: the pages stay in the page cache, clean, so that what writes next (the
// unpacking of the archive) does not wait behind gigabytes of dirty pages.
//
// Linux: sync_file_range() with SYNC_FILE_RANGE_WRITE (write_out_linux.cpp).
// macOS offers no asynchronous write-out of a range (F_FULLFSYNC waits for the
// whole file): nothing is done there (write_out_macos.cpp).
// Errors are ignored: this only moves work earlier; the data is in the file
// either way. May block while the device's queue is full.
// Thread: any.
#pragma once

#include "download/byte_range.h"

namespace larkwell::download {

inline constexpr bool WRITE_OUT_SUPPORTED =
#if defined(__APPLE__)
    false;
#else
    true;
#endif

void start_write_out(int fd, ByteRange range);

}  // namespace larkwell::download
