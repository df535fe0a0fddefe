#include "swap/replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "core/disk_error.h"
#include "core/durable.h"
#include "core/log.h"
#include "core/own_file.h"
#include "core/path_entry.h"
#include "core/read_file.h"
#include "core/sibling_name.h"
#include "core/sync_folders.h"
#include "swap/journal.h"
#include "swap/recovery.h"

namespace larkwell::swap {

namespace fs = std::filesystem;

namespace {

// The registry is a few kilobytes; its old text is kept in the journal,
// which must stay below MAX_JOURNAL_BYTES.
constexpr std::size_t MAX_REGISTRY_BYTES = 256 * 1024;

}  // namespace

Replacement::~Replacement() {
    if (committed_) rollback();
}

void Replacement::add(StagedEntry staged, fs::path destination, std::vector<fs::path> also_remove) {
    keep(std::move(staged.staging));
    add_entry(std::move(staged.entry), std::move(destination), std::move(also_remove));
}

void Replacement::add_entry(fs::path entry, fs::path destination, std::vector<fs::path> also_remove) {
    items_.push_back(
        Item{.entry = std::move(entry), .destination = std::move(destination), .also_remove = std::move(also_remove)});
}

void Replacement::keep(StagingDir staging) { staging_.push_back(std::move(staging)); }

Result<> Replacement::rename_logged(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(disk_error(errno, to));
    done_.push_back(Move{.from = from, .to = to});
    return {};
}

namespace {

// The registry's text before the swap, for the journal: absent when there is
// none, or when a link, a FIFO or a hard link is there (it is removed, so the
// registry's write replaces nothing of anyone's). A folder there fails the
// swap before any rename, naming it.
Result<std::optional<std::string>> registry_before(const fs::path& file) {
    if (!exists_no_follow(file)) return std::optional<std::string>();
    auto text = read_own_file(file, MAX_REGISTRY_BYTES);
    if (text) return std::optional<std::string>(std::move(*text));
    if (!is_odd_file(text.error())) return std::unexpected(text.error());
    // A folder may hold someone's files: the swap stops before any rename.
    if (entry_type(file) == fs::file_type::directory) return std::unexpected(text.error());
    log::warn(log::MAIN, "removing {}", text.error().message);
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected<Error>(disk_error(ec, file));
    return std::optional<std::string>();
}

}  // namespace

Result<> Replacement::commit(const std::optional<JournalPlan>& plan) {
    // The whole plan first: where each old entry goes aside, where each new
    // one goes. An entry named twice (a later item's also_remove naming an
    // earlier item's destination) is moved aside once.
    Journal journal;
    std::set<fs::path> planned;
    std::set<fs::path> folders;
    for (const auto& item : items_) {
        JournalEntry entry{.staged = item.entry, .place = item.destination, .asides = {}};
        std::vector<fs::path> aside = item.also_remove;
        aside.insert(aside.begin(), item.destination);
        for (const auto& old : aside) {
            if (!exists_no_follow(old) || !planned.insert(old).second) continue;
            entry.asides.push_back({.place = old, .aside = sibling_name(old, "previous")});
            folders.insert(old.parent_path());
        }
        folders.insert(item.destination.parent_path());
        folders.insert(item.entry.parent_path());
        journal.entries.push_back(std::move(entry));
    }
    folders_.assign(folders.begin(), folders.end());
    if (plan) {
        // Every byte of the new entries is on the disk before the journal
        // says they may take their places: after a power loss a repair must
        // never complete a swap to files whose contents were lost.
        std::vector<fs::path> trees;
        for (const auto& staging : staging_) trees.push_back(staging.path());
        if (auto synced = sync_trees(trees); !synced) return synced;
        journal.registry_file = plan->registry_file;
        auto old = registry_before(plan->registry_file);
        if (!old) return std::unexpected(old.error());
        journal.registry_old = std::move(*old);
        journal.registry_new = plan->registry_new;
        journal.committed = false;
        if (auto written = write_journal(plan->journal_file, journal); !written) return written;
        journal_file_ = plan->journal_file;
        journal_ = journal;
    }

    committed_ = true;
    swapping_.emplace();
    auto step = [&]() -> Result<> {
        for (const auto& entry : journal.entries) {
            for (const auto& old : entry.asides) {
                if (auto moved = rename_logged(old.place, old.aside); !moved) return moved;
                previous_.push_back(old.aside);
            }
            if (auto moved = rename_logged(entry.staged, entry.place); !moved) return moved;
        }
        return {};
    };
    if (auto ok = step(); !ok) {
        rollback();
        return ok;
    }
    // The renames reach the disk before the registry or the commit mark says
    // they happened (the mark's full sync seals them on macOS).
    sync_folders(folders_, Durability::ordered);
    return {};
}

void Replacement::rollback() {
    committed_ = false;
    bool whole = true;
    if (journal_) {
        // From what is on disk, as a repair would: the registry's old text
        // included, should it have been written already.
        if (auto undone = undo_swap(*journal_); !undone) {
            whole = false;
            log::error(log::MAIN, "could not put the previous installation back: {}", undone.error().message);
        }
    } else {
        // Newest first: the new entry leaves its place before the old one returns.
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
            if (::rename(it->to.c_str(), it->from.c_str()) != 0) {
                whole = false;
                log::error(log::MAIN, "could not put {} back: {}", log::quoted(it->from.string()),
                           std::strerror(errno));
            }
        }
        sync_folders(folders_);
    }
    // A journal whose undo did not complete stays for the next run.
    if (whole && !journal_file_.empty()) remove_journal(journal_file_);
    journal_file_.clear();
    journal_.reset();
    done_.clear();
    previous_.clear();
    swapping_.reset();
}

Result<> Replacement::finish() {
    if (journal_) {
        // The commit point.
        journal_->committed = true;
        if (auto sealed = write_journal(journal_file_, *journal_); !sealed) {
            journal_->committed = false;
            rollback();
            return sealed;
        }
        committed_ = false;
        // The registry is written already; old copies that will not go are
        // left to a later sweep.
        (void)complete_swap(*journal_);
        remove_journal(journal_file_);
    } else {
        committed_ = false;
        for (const auto& previous : previous_) {
            std::error_code ec;
            fs::remove_all(previous, ec);
        }
    }
    journal_file_.clear();
    journal_.reset();
    previous_.clear();
    done_.clear();
    swapping_.reset();
    return {};
}

}  // namespace larkwell::swap
