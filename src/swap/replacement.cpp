#include "swap/replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "core/disk_error.h"
#include "core/log.h"
#include "core/path_entry.h"
#include "core/read_file.h"
#include "core/sibling_name.h"
#include "core/sync_folders.h"
#include "swap/journal.h"

namespace larkwell::swap {

namespace fs = std::filesystem;

namespace {

// The registry is a few kilobytes; its old text is kept in the journal.
constexpr std::size_t MAX_REGISTRY_BYTES = 16 * 1024 * 1024;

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
        journal.registry_file = plan->registry_file;
        if (exists_no_follow(plan->registry_file)) {
            auto old = read_file(plan->registry_file, MAX_REGISTRY_BYTES);
            if (!old) return std::unexpected(old.error());
            journal.registry_old = std::move(*old);
        }
        journal.registry_new = plan->registry_new;
        if (auto written = write_journal(plan->journal_file, journal); !written) return written;
        journal_file_ = plan->journal_file;
    }

    committed_ = true;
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
    // The renames reach the disk before the registry says they happened.
    sync_folders(folders_);
    return {};
}

void Replacement::rollback() {
    committed_ = false;
    bool whole = true;
    // Newest first: the new entry leaves its place before the old one returns.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
        if (::rename(it->to.c_str(), it->from.c_str()) != 0) {
            whole = false;
            log::error(log::MAIN, "could not put {} back: {}", log::quoted(it->from.string()), std::strerror(errno));
        }
    }
    sync_folders(folders_);
    // A journal whose undo did not complete stays for the next run.
    if (whole && !journal_file_.empty()) remove_journal(journal_file_);
    journal_file_.clear();
    done_.clear();
    previous_.clear();
}

void Replacement::finish() {
    committed_ = false;
    for (const auto& previous : previous_) {
        std::error_code ec;
        fs::remove_all(previous, ec);
    }
    if (!journal_file_.empty()) remove_journal(journal_file_);
    journal_file_.clear();
    previous_.clear();
    done_.clear();
}

}  // namespace larkwell::swap
