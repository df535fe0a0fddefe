#include "download/piece_plan.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace larkwell::download {

namespace {
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

PiecePlan plan_pieces(std::uint64_t total) {
    PiecePlan plan;
    plan.total = total;
    plan.connections =
        total <= SINGLE_CONNECTION_LIMIT ? 1 : std::min(ceil_div(total, BYTES_PER_CONNECTION), MAX_CONNECTIONS);
    if (total == 0) {
        // Wraps to 2^64 - 1 on purpose: one open-ended piece.
        plan.pieces.emplace_back(0, total - 1);
        return plan;
    }
    plan.pieces.reserve(static_cast<std::size_t>(ceil_div(total, PIECE_SIZE)));
    for (std::uint64_t first = 0; first < total; first += PIECE_SIZE)
        plan.pieces.emplace_back(first, std::min(total, first + PIECE_SIZE) - 1);
    return plan;
}

std::string range_header_value(std::uint64_t offset, std::uint64_t last) {
    // An unknown size (the last byte wrapped to 2^64 - 1) asks for an open
    // range: servers answer "bytes=0-18446744073709551615" with 416.
    if (last == 0 || last == std::numeric_limits<std::uint64_t>::max()) return fmt::format("bytes={}-", offset);
    return fmt::format("bytes={}-{}", offset, last);
}

}  // namespace larkwell::download
