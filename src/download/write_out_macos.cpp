// macOS form of write_out.h: no asynchronous write-out of a range exists.
#if defined(__APPLE__)

#include "download/write_out.h"

namespace larkwell::download {

void start_write_out(int, ByteRange) {}

}  // namespace larkwell::download

#endif
