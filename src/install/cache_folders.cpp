/*
 * Names and prepares the per-archive cache folders of a run, and deletes the archives afterwards.
 * Names are compared after ASCII lower-casing, so two archives never share a folder on a
 * case-insensitive file system. Folders are made with mkdir and checked with symlink_status, so a
 * link found there is removed rather than followed.
 */
#include "install/cache_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/disk_error.h"
#include "core/ascii.h"
#include "core/log.h"

namespace larkwell::install {

namespace fs = std::filesystem;

std::vector<std::string> cache_folder_names(const std::vector<std::string>& keys) {
    // Every key, folded, is reserved up front so that a suffixed name never takes the name of a
    // later key.
    std::set<std::string> keys_folded;
    for (const auto& key : keys) keys_folded.insert(to_ascii_lower(key));
    std::set<std::string> given;  // folded
    std::vector<std::string> names;
    names.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string name = keys[i];
        // For keys x, X, x.1: X collides with x and becomes X.1. That is a key, so it becomes
        // X.1.1, and x.1 then keeps its own name.
        if (given.contains(to_ascii_lower(name))) {
            name = fmt::format("{}.{}", keys[i], i);
            while (keys_folded.contains(to_ascii_lower(name)) || given.contains(to_ascii_lower(name)))
                name += fmt::format(".{}", i);
        }
        given.insert(to_ascii_lower(name));
        names.push_back(std::move(name));
    }
    return names;
}

Result<> check_distinct_roles(const std::vector<std::string>& roles) {
    std::map<std::string, std::string> first;  // folded → as written
    for (const auto& role : roles) {
        auto [at, inserted] = first.emplace(to_ascii_lower(role), role);
        // An identical spelling passes. Only a second spelling of the same folded role fails.
        if (!inserted && at->second != role) {
            return fail(fmt::format("Component roles {} and {} differ only in letter case", log::quoted(at->second),
                                    log::quoted(role)));
        }
    }
    return {};
}

Result<> prepare_cache_folder(const fs::path& folder) { return prepare_own_folder(folder, "the cache folder"); }

Result<> prepare_own_folder(const fs::path& folder, std::string_view what) {
    std::error_code ec;
    // symlink_status does not follow links. A missing path reports not_found through ec instead of
    // throwing.
    const auto type = fs::symlink_status(folder, ec).type();
    if (type == fs::file_type::directory) return {};
    if (type != fs::file_type::not_found) {
        log::warn(log::MAIN, "removing {} where {} belongs", log::quoted(folder.string()), what);
        // remove_all removes a link itself, never what it leads to.
        fs::remove_all(folder, ec);
        if (ec) return std::unexpected(disk_error(ec, folder));
    }
    // mkdir's mode 0777 is narrowed by the process umask. EEXIST falls through to the type check
    // below.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(disk_error(errno, folder));
    // Made by someone else meanwhile: it must still be a folder, not a link.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory)
        return std::unexpected(disk_error(ENOTDIR, folder));
    return {};
}

void remove_archives(const std::vector<stage::LocalComponent>& records) {
    for (const auto& record : records) {
        std::error_code ec;
        // Records without a path are skipped. A failed removal leaves the file in place and logs
        // nothing.
        if (!record.path.empty() && std::filesystem::remove(record.path, ec)) log::debug(log::MAIN, "Removed zip file");
    }
}

}  // namespace larkwell::install
