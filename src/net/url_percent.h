// Percent-encoding for the URL parser: the URL Standard's encode sets and the
// byte-wise encoder (the decoder, shared with the page bundle, is
// core/percent_decode.h). Input and output are UTF-8; every byte above 0x7E
// belongs to every set, so encoding works per byte.
// Thread: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace larkwell::net::url_detail {

enum class EncodeSet {
    C0_CONTROL,
    FRAGMENT,
    QUERY,
    SPECIAL_QUERY,
    PATH,
    USERINFO,
    COMPONENT,
};

// True when `byte` is in `set` and must be written as %XX.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `input` to `out`, percent-encoding the bytes of `set` (upper-case hex).
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);

}  // namespace larkwell::net::url_detail
