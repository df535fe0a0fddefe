/*
 * Turns a Journal into one JSON text and back, and writes or removes that text on disk. text() and
 * parse() mirror each other: each entry becomes an object with "staged", "place" and an "asides"
 * array, and the registry becomes an object with "file", "old" and "new". parse() refuses any
 * missing or mistyped member with ErrorKind::refused_input rather than guessing. write_journal()
 * checks the serialized size against MAX_JOURNAL_BYTES before anything reaches the disk, and
 * remove_journal() syncs the folder only after it really removed a file.
 */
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
    // A registry_old of nullopt is written as JSON null, which parse() reads back as "there was no
    // registry".
    json registry = {{"file", registry_file.string()},
                     {"old", registry_old ? json(*registry_old) : json(nullptr)},
                     {"new", registry_new}};
    json document = {{"entries", std::move(entries_json)}, {"registry", std::move(registry)}};
    // The "committed" key is written only when the mark is set, so a journal whose mark is nullopt
    // round-trips to nullopt again.
    if (committed) document["committed"] = *committed;
    // Compact output with no indentation; invalid UTF-8 in a path is replaced instead of making
    // dump throw.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The text of `object[key]`, or null when `object` is no object or the member
// is missing or no text.
const std::string* text_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto member = object.find(key);
    // get_ptr gives null when the member exists but holds no string, so a number or null counts as
    // missing.
    return member != object.end() ? member->get_ptr<const std::string*>() : nullptr;
}

// The array `object[key]`, or null when it is missing or no array.
const json* array_member(const json& object, std::string_view key) {
    const auto member = object.find(key);
    return member != object.end() && member->is_array() ? &*member : nullptr;
}

}  // namespace

Result<Journal> Journal::parse(std::string_view text) {
    const auto refused = [](std::string_view why) {
        return fail(ErrorKind::refused_input, fmt::format("unreadable journal: {}", why));
    };
    // With exceptions off, malformed text gives a discarded value instead of throwing, which the
    // next line turns into a refusal.
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return refused("it is no JSON text");
    if (!document.is_object()) return refused("it is no JSON object");

    Journal journal;
    const json* entries = array_member(document, "entries");
    if (!entries) return refused("it has no list of entries");
    for (const auto& entry : *entries) {
        const std::string* staged = text_member(entry, "staged");
        const std::string* place = text_member(entry, "place");
        // The asides lookup runs only once staged and place were found, which proves the entry is
        // an object; array_member itself does not check that.
        const json* asides = staged && place ? array_member(entry, "asides") : nullptr;
        if (!asides) return refused("an entry lacks staged, place or asides");
        JournalEntry parsed{.staged = *staged, .place = *place, .asides = {}};
        for (const auto& aside : *asides) {
            const std::string* aside_place = text_member(aside, "place");
            const std::string* aside_path = text_member(aside, "aside");
            if (!aside_place || !aside_path) return refused("an aside lacks place or aside");
            parsed.asides.push_back({.place = *aside_place, .aside = *aside_path});
        }
        journal.entries.push_back(std::move(parsed));
    }

    const auto registry = document.find("registry");
    if (registry == document.end() || !registry->is_object()) return refused("it has no registry");
    const std::string* file = text_member(*registry, "file");
    const std::string* new_text = text_member(*registry, "new");
    // The member must be present, and hold either null or text; a missing "old" or a number is
    // refused.
    const auto old_text = registry->find("old");  // null: there was no registry
    if (!file || !new_text || old_text == registry->end() || !(old_text->is_null() || old_text->is_string()))
        return refused("its registry lacks file, old or new");
    journal.registry_file = *file;
    if (old_text->is_string()) journal.registry_old = old_text->get<std::string>();
    journal.registry_new = *new_text;

    // Absent only in the journal of an earlier installer.
    journal.committed.reset();
    if (const auto committed = document.find("committed"); committed != document.end()) {
        if (!committed->is_boolean()) return refused("its commit mark is no true or false");
        journal.committed = committed->get<bool>();
    }
    return journal;
}

Result<> write_journal(const fs::path& file, const Journal& journal) {
    // A journal the next run would refuse is not written at all.
    const std::string text = journal.text();
    // The same bound limits how much of the journal the next run reads, so an oversized journal
    // would only be refused later.
    if (text.size() > MAX_JOURNAL_BYTES)
        return fail(ErrorKind::refused_input,
                    fmt::format("the installation journal would hold {} bytes, more than {}: {}", text.size(),
                                MAX_JOURNAL_BYTES, file.string()));
    // Owner-only permissions and a full sync: the journal is durable before the swap's first
    // rename.
    return write_file_atomic(file, text, 0600, Durability::full);
}

void remove_journal(const fs::path& file) {
    std::error_code ec;
    // fs::remove returns false with no error for a missing file, so nothing is synced then.
    if (fs::remove(file, ec)) sync_folders({file.parent_path()});
}

}  // namespace larkwell::swap
