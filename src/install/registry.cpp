#include "install/registry.h"

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"

namespace larkwell::install {

namespace fs = std::filesystem;

std::uint64_t calc_totol_download_size(const feed::Release& release) {
    std::uint64_t total = release.app.size;
    for (const auto& component : release.components) total += component.archive.size;
    return total;
}

std::string components_json_text(const std::vector<stage::LocalComponent>& records,
                                 const std::map<std::string, fs::path>& places) {
    nlohmann::ordered_json registry = nlohmann::ordered_json::object();
    for (const auto& record : records) {
        const auto place = places.find(record.role);
        nlohmann::ordered_json entry;
        entry["role"] = record.role;
        entry["version"] = record.version;
        entry["size"] = record.size;
        entry["md5"] = record.md5.text;
        entry["path"] = place == places.end() ? std::string() : place->second.string();
        registry[record.role] = std::move(entry);
    }
    // Invalid UTF-8 from the feed is replaced rather than thrown on.
    return registry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<> write_components_json(const fs::path& file, std::string_view text) {
    // Atomic: the installed application reads this file and must never find it
    // half written, and a failed write keeps the previous registry.
    return write_file_atomic(file, text, 0666);
}

}  // namespace larkwell::install
