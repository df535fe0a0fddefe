/*
 * Makes hidden temporary names beside a target from its file name, a tag, the process id and a
 * process-wide counter.
 */
#include "core/sibling_name.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

namespace larkwell {

std::filesystem::path sibling_name(const std::filesystem::path& target, std::string_view tag) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    std::filesystem::path folder = target.parent_path();
    // A bare file name has no parent folder, so its name goes in the current folder.
    if (folder.empty()) folder = ".";
    return folder / fmt::format(".{}.{}-{}-{}", target.filename().string(), tag, ::getpid(), n);
}

}  // namespace larkwell
