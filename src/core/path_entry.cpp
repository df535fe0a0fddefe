/*
 * Both functions read the entry with symlink_status, so a link is reported as itself and never
 * followed.
 */
#include "core/path_entry.h"

#include <system_error>

namespace larkwell {

namespace fs = std::filesystem;

fs::file_type entry_type(const fs::path& path) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    // A missing path keeps its not_found result even when ec is set; any other error gives none.
    if (ec && type != fs::file_type::not_found) return fs::file_type::none;
    return type;
}

bool exists_no_follow(const fs::path& path) {
    const fs::file_type type = entry_type(path);
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

}  // namespace larkwell
