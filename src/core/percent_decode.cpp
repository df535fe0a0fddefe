/*
 * Decodes each percent escape into its byte and copies every other byte unchanged, in one pass
 * over the input.
 */
#include "core/percent_decode.h"

#include "core/text.h"

namespace larkwell {

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Two more bytes are needed: "%4" at the end or "%zz" is copied as written, while "%41"
        // becomes 4*16+1 = 65, 'A'.
        if (input[i] == '%' && i + 2 < input.size()) {
            const int high = hex_digit_value(input[i + 1]);
            const int low = hex_digit_value(input[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += input[i];
    }
    return out;
}

}  // namespace larkwell
