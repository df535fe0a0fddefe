// Linux form of write_out.h.
#if !defined(__APPLE__)

#include <fcntl.h>

#include "download/write_out.h"

namespace larkwell::download {

// Empty or reversed ranges return before the call; the call's result is discarded because the
// write-out only moves work earlier.
void start_write_out(int fd, ByteRange range) {
    if (range.end <= range.first) return;
    (void)::sync_file_range(fd, static_cast<off_t>(range.first), static_cast<off_t>(range.length()),
                            SYNC_FILE_RANGE_WRITE);
}

}  // namespace larkwell::download

#endif
