#include "swap/recovery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/path_entry.h"
#include "core/read_file.h"
#include "core/sync_folders.h"
#include "swap/journal.h"

namespace larkwell::swap {

namespace fs = std::filesystem;

namespace {

// The journal holds paths and two registry texts: far below this.
constexpr std::size_t MAX_JOURNAL_BYTES = 16 * 1024 * 1024;

// A rename during recovery; logged when it fails (the entry stays).
bool move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    log::warn(log::MAIN, "recovery could not move {} to {}: {}", log::quoted(from.string()), log::quoted(to.string()),
              std::strerror(errno));
    return false;
}

const JournalAside* aside_of(const JournalEntry& entry) {
    for (const auto& aside : entry.asides)
        if (aside.place == entry.place) return &aside;
    return nullptr;
}

// The new entry is in its place: it left its staging folder, and the old
// entry at the place (if there was one) is aside.
bool new_in_place(const JournalEntry& entry) {
    if (exists_no_follow(entry.staged) || !exists_no_follow(entry.place)) return false;
    const JournalAside* old = aside_of(entry);
    return old == nullptr || exists_no_follow(old->aside);
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::warn(log::MAIN, "recovery could not remove {}: {}", log::quoted(path.string()), ec.message());
}

std::vector<fs::path> folders_of(const Journal& journal) {
    std::set<fs::path> folders;
    for (const auto& entry : journal.entries) {
        folders.insert(entry.place.parent_path());
        folders.insert(entry.staged.parent_path());
        for (const auto& aside : entry.asides) folders.insert(aside.place.parent_path());
    }
    return {folders.begin(), folders.end()};
}

void roll_forward(const Journal& journal) {
    if (auto written = write_file_atomic(journal.registry_file, journal.registry_new, 0666); !written)
        log::warn(log::MAIN, "recovery could not write the registry: {}", written.error().message);
    for (const auto& entry : journal.entries)
        for (const auto& aside : entry.asides) remove_tree(aside.aside);
}

void roll_back(const Journal& journal) {
    for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
        if (new_in_place(*entry)) {
            if (exists_no_follow(entry->staged.parent_path()))
                move(entry->place, entry->staged);
            else
                remove_tree(entry->place);
        }
        for (auto aside = entry->asides.rbegin(); aside != entry->asides.rend(); ++aside)
            if (exists_no_follow(aside->aside) && !exists_no_follow(aside->place)) move(aside->aside, aside->place);
    }
    sync_folders(folders_of(journal));
    Result<> restored;
    if (journal.registry_old) {
        restored = write_file_atomic(journal.registry_file, *journal.registry_old, 0666);
    } else if (std::error_code ec; fs::remove(journal.registry_file, ec), ec) {
        restored = fail(ErrorKind::disk, ec.message());
    }
    if (!restored) log::warn(log::MAIN, "recovery could not restore the registry: {}", restored.error().message);
}

// ".<name>.staging-<pid>-<n>" or ".<name>.previous-<pid>-<n>"; any name when
// `name` is empty.
bool is_hidden_entry(const std::string& file, const std::string& name) {
    if (file.size() < 2 || file[0] != '.') return false;
    for (std::string_view tag : {".staging-", ".previous-"}) {
        const auto at = file.rfind(tag);
        if (at == std::string::npos || at < 1) continue;
        if (name.empty() || file.substr(1, at - 1) == name) return true;
    }
    return false;
}

void remove_hidden_entries(const HiddenEntries& where) {
    std::error_code ec;
    fs::directory_iterator it(where.folder, ec), end;
    if (ec) return;
    std::vector<fs::path> found;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_hidden_entry(it->path().filename().string(), where.name)) found.push_back(it->path());
    }
    for (const auto& path : found) {
        log::warn(log::MAIN, "removing {} left by an installation that did not end", log::quoted(path.string()));
        remove_tree(path);
    }
}

}  // namespace

void recover_installation(const fs::path& journal_file, const std::vector<HiddenEntries>& hidden_in) {
    if (exists_no_follow(journal_file)) {
        auto text = read_file(journal_file, MAX_JOURNAL_BYTES);
        auto journal = text ? Journal::parse(*text) : std::unexpected(text.error());
        if (!journal) {
            log::warn(log::MAIN, "found an installation journal that cannot be read ({}); removing it",
                      journal.error().message);
        } else {
            bool forward = !journal->entries.empty();
            for (const auto& entry : journal->entries) forward = forward && new_in_place(entry);
            log::warn(log::MAIN, "found the journal of an installation that did not end ({} entries); {}",
                      journal->entries.size(), forward ? "every new entry is in place: completing it" : "undoing it");
            if (forward)
                roll_forward(*journal);
            else
                roll_back(*journal);
            log::warn(log::MAIN, "{} the unfinished installation", forward ? "completed" : "rolled back");
        }
        remove_journal(journal_file);
    }
    for (const auto& where : hidden_in) remove_hidden_entries(where);
}

}  // namespace larkwell::swap
