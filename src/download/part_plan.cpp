#include "download/part_plan.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace larkwell::download {

namespace {
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

PartPlan plan_parts(std::uint64_t total) {
    PartPlan plan;
    plan.total = total;
    if (total <= SINGLE_PART_LIMIT) {
        plan.parts = 1;
        plan.part_size = total;
    } else {
        plan.parts = std::min(ceil_div(total, PART_PIECE), MAX_PARTS);
        plan.part_size = ceil_div(total, plan.parts);
    }
    for (std::uint64_t i = 0; i < plan.parts; ++i) {
        const std::uint64_t first = i * plan.part_size;
        // Wraps to 2^64 - 1 for total == 0, on purpose.
        const std::uint64_t last = (i + 1 == plan.parts) ? total - 1 : (i + 1) * plan.part_size - 1;
        plan.ranges.emplace_back(first, last);
    }
    return plan;
}

std::string range_header_value(std::uint64_t offset, std::uint64_t last) {
    // An unknown size (the last byte wrapped to 2^64 - 1) asks for an open
    // range: servers answer "bytes=0-18446744073709551615" with 416.
    if (last == 0 || last == std::numeric_limits<std::uint64_t>::max()) return fmt::format("bytes={}-", offset);
    return fmt::format("bytes={}-{}", offset, last);
}

}  // namespace larkwell::download
