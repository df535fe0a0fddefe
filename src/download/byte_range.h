// A run of bytes of a file, [first, end): what a download has in its file, or
// what a connection still has to fetch.
// Thread: plain values.
#pragma once

#include <cstdint>
#include <vector>

namespace larkwell::download {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // one past the last byte
    std::uint64_t length() const { return end - first; }
    bool operator==(const ByteRange&) const = default;
};

// The total length of `ranges`, which do not overlap.
inline std::uint64_t total_length(const std::vector<ByteRange>& ranges) {
    std::uint64_t sum = 0;
    for (const ByteRange& range : ranges) sum += range.length();
    return sum;
}

}  // namespace larkwell::download
