// Any bytes as a response body with any Content-Type: always valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/encoding.h"

namespace {
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    // The first line is the Content-Type, the rest the body.
    auto cut = all.find('\n');
    std::string_view type = cut == std::string_view::npos ? std::string_view{} : all.substr(0, cut);
    std::string_view body = cut == std::string_view::npos ? all : all.substr(cut + 1);
    if (!valid_utf8(larkwell::net::decode_body(body, type))) __builtin_trap();
    return 0;
}
