#include "install/registry.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"

namespace larkwell::install {

namespace fs = std::filesystem;

std::uint64_t calc_totol_download_size(const feed::Release& release) {
    std::uint64_t total = release.app.size;
    for (const auto& component : release.components) total += component.archive.size;
    return total;
}

namespace {

std::string registry_text(const std::vector<stage::LocalComponent>& records,
                          const std::function<fs::path(const std::string&)>& place_of) {
    nlohmann::ordered_json registry = nlohmann::ordered_json::object();
    for (const auto& record : records) {
        nlohmann::ordered_json entry;
        entry["role"] = record.role;
        entry["version"] = record.version;
        entry["size"] = record.size;
        entry["md5"] = record.md5.text;
        entry["path"] = place_of(record.role).string();
        registry[record.role] = std::move(entry);
    }
    // Invalid UTF-8 from the feed is replaced rather than thrown on.
    return registry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string components_json_text(const fs::path& directory, const std::vector<stage::LocalComponent>& records) {
    return registry_text(records, [&](const std::string& role) { return stage::installed_location(directory, role); });
}

std::string components_json_text(const std::vector<stage::LocalComponent>& records,
                                 const std::map<std::string, fs::path>& places) {
    return registry_text(records, [&](const std::string& role) {
        const auto found = places.find(role);
        return found == places.end() ? fs::path() : found->second;
    });
}

Result<> write_components_json(const fs::path& file, std::string_view text) {
    // Atomic: the installed application reads this file and must never find it
    // half written, and a failed write keeps the previous registry.
    return write_file_atomic(file, text, 0666);
}

Result<> write_components_json(const fs::path& file, const fs::path& directory,
                               const std::vector<stage::LocalComponent>& records) {
    return write_components_json(file, components_json_text(directory, records));
}

}  // namespace larkwell::install
