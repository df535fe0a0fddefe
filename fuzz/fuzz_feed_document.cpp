// Any bytes as a feed document: a Config or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feed/feed_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = larkwell::feed::parse_feed_document(text);
    if (config && config->files.empty()) __builtin_trap();  // a feed always has its archive
    return 0;
}
