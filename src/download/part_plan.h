// How one download is split into byte ranges.
//
// plan_parts(T) cuts a file of T bytes (T = 0: the server gave no size) into
// at most four ranges: up to 50 MiB one part of T bytes; above that one part
// per 30 MiB piece, capped at 4, each ceil(T / P) bytes, the last one ending
// at byte T - 1. The arithmetic is unsigned 64-bit, so T = 0 gives one part
// whose last byte is 18446744073709551615 (an open range in practice).
// range_header_value() is the Range header a part sends from `offset`: a last
// byte of 0, or the wrapped last byte of an unknown size, asks for the
// open-ended "bytes={offset}-".
// Thread: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace larkwell::download {

inline constexpr std::uint64_t SINGLE_PART_LIMIT = 52428800;  // 50 MiB
inline constexpr std::uint64_t PART_PIECE = 31457280;         // 30 MiB
inline constexpr std::uint64_t MAX_PARTS = 4;

struct PartPlan {
    std::uint64_t total = 0;
    std::uint64_t parts = 1;
    std::uint64_t part_size = 0;
    // (first byte, last byte), both inclusive, in file order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

PartPlan plan_parts(std::uint64_t total);

std::string range_header_value(std::uint64_t offset, std::uint64_t last);

}  // namespace larkwell::download
