#include "swap/journal.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/sync_folders.h"

namespace larkwell::swap {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Journal::text() const {
    json entries_json = json::array();
    for (const auto& entry : entries) {
        json asides_json = json::array();
        for (const auto& aside : entry.asides)
            asides_json.push_back({{"place", aside.place.string()}, {"aside", aside.aside.string()}});
        entries_json.push_back(
            {{"staged", entry.staged.string()}, {"place", entry.place.string()}, {"asides", std::move(asides_json)}});
    }
    json registry = {{"file", registry_file.string()},
                     {"old", registry_old ? json(*registry_old) : json(nullptr)},
                     {"new", registry_new}};
    json document = {{"entries", std::move(entries_json)}, {"registry", std::move(registry)}};
    if (committed) document["committed"] = *committed;
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Journal> Journal::parse(std::string_view text) {
    try {
        const json document = json::parse(text);
        Journal journal;
        for (const auto& entry : document.at("entries")) {
            JournalEntry parsed{.staged = entry.at("staged").get<std::string>(),
                                .place = entry.at("place").get<std::string>(),
                                .asides = {}};
            for (const auto& aside : entry.at("asides"))
                parsed.asides.push_back(
                    {.place = aside.at("place").get<std::string>(), .aside = aside.at("aside").get<std::string>()});
            journal.entries.push_back(std::move(parsed));
        }
        const json& registry = document.at("registry");
        journal.registry_file = registry.at("file").get<std::string>();
        if (!registry.at("old").is_null()) journal.registry_old = registry.at("old").get<std::string>();
        journal.registry_new = registry.at("new").get<std::string>();
        if (document.contains("committed"))
            journal.committed = document.at("committed").get<bool>();
        else
            journal.committed.reset();
        return journal;
    } catch (const std::exception& e) {
        return fail(ErrorKind::refused_input, fmt::format("unreadable journal: {}", e.what()));
    }
}

Result<> write_journal(const fs::path& file, const Journal& journal) {
    // A journal the next run would refuse is not written at all.
    const std::string text = journal.text();
    if (text.size() > MAX_JOURNAL_BYTES)
        return fail(ErrorKind::refused_input,
                    fmt::format("the installation journal would hold {} bytes, more than {}: {}", text.size(),
                                MAX_JOURNAL_BYTES, file.string()));
    return write_file_atomic(file, text, 0600, Durability::full);
}

void remove_journal(const fs::path& file) {
    std::error_code ec;
    if (fs::remove(file, ec)) sync_folders({file.parent_path()});
}

}  // namespace larkwell::swap
