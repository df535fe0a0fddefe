// The swap journal and the recovery of a run that died in the middle of its
// swap: every instant of a two-entry swap (before the first rename, after
// each one, after the registry) is laid out on disk by hand, as a killed
// process leaves it, and recovery must leave one whole version with the
// registry that describes it, and nothing hidden.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/staging_dir.h"
#include "swap/journal.h"
#include "swap/recovery.h"
#include "swap/replacement.h"
#include "support/paths.h"

namespace larkwell::swap {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::read_file;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;

// Two installed entries (a folder and a file) with new versions staged, the
// journal a run writes before its first rename, and the four renames of the
// swap in their order.
struct DeadSwap {
    TempDir temp;
    fs::path places = temp.path() / "components";
    fs::path registry = temp.path() / "componments.json";
    fs::path journal_file = temp.path() / std::string(JOURNAL_FILE_NAME);
    Journal journal;

    DeadSwap() {
        write_file(places / "codecs" / "VERSION", "old codecs");
        write_file(places / "node_modules.asar", "old asar");
        write_file(places / ".codecs.staging-7-0" / "codecs" / "VERSION", "new codecs");
        write_file(places / ".node_modules.asar.staging-7-1" / "node_modules.asar", "new asar");
        write_file(registry, "old registry");
        journal =
            Journal{.entries = {{.staged = places / ".codecs.staging-7-0" / "codecs",
                                 .place = places / "codecs",
                                 .asides = {{.place = places / "codecs", .aside = places / ".codecs.previous-7-2"}}},
                                {.staged = places / ".node_modules.asar.staging-7-1" / "node_modules.asar",
                                 .place = places / "node_modules.asar",
                                 .asides = {{.place = places / "node_modules.asar",
                                             .aside = places / ".node_modules.asar.previous-7-3"}}}},
                    .registry_file = registry,
                    .registry_old = "old registry",
                    .registry_new = "new registry"};
        EXPECT_TRUE(write_journal(journal_file, journal));
    }
    // The first `count` renames of the swap, as the run makes them.
    void rename_first(int count) {
        std::vector<std::pair<fs::path, fs::path>> renames;
        for (const auto& entry : journal.entries) {
            for (const auto& aside : entry.asides) renames.emplace_back(aside.place, aside.aside);
            renames.emplace_back(entry.staged, entry.place);
        }
        for (int i = 0; i < count; ++i) ASSERT_EQ(std::rename(renames[i].first.c_str(), renames[i].second.c_str()), 0);
    }
    std::vector<std::string> hidden() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(places))
            if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST(SwapJournal, AKilledSwapIsUndoneUntilEveryNewEntryIsInPlaceAndCompletedFromThen) {
    struct Case {
        int renames;
        bool registry_written;
        std::string version;  // "old" or "new"
    };
    const std::vector<Case> cases{{0, false, "old"}, {1, false, "old"}, {2, false, "old"},
                                  {3, false, "old"}, {4, false, "new"}, {4, true, "new"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(
            fmt::format("killed after {} renames{}", c.renames, c.registry_written ? " and the registry" : ""));
        DeadSwap dead;
        dead.rename_first(c.renames);
        if (c.registry_written) write_file(dead.registry, "new registry");
        const log::LogCapture capture;

        recover_installation(dead.journal_file, {{.folder = dead.places, .name = {}}});

        EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), c.version + " codecs");
        EXPECT_EQ(read_file(dead.places / "node_modules.asar"), c.version + " asar");
        EXPECT_EQ(read_file(dead.registry), c.version + " registry");
        EXPECT_EQ(dead.hidden(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dead.journal_file));
        EXPECT_THAT(capture.messages(log::MAIN),
                    ::testing::Contains(c.version == "new" ? "completed the unfinished installation"
                                                           : "rolled back the unfinished installation"));
    }
}

TEST(SwapJournal, WithoutARegistryBeforeTheSwapTheUndoneSwapLeavesNone) {
    DeadSwap dead;
    fs::remove(dead.registry);
    dead.journal.registry_old.reset();
    ASSERT_TRUE(write_journal(dead.journal_file, dead.journal));
    dead.rename_first(3);
    write_file(dead.registry, "half");

    recover_installation(dead.journal_file, {{.folder = dead.places, .name = {}}});

    EXPECT_FALSE(fs::exists(dead.registry));
    EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), "old codecs");
}

TEST(SwapJournal, RoundTripsItsPlanAndAnUnreadableJournalIsRemovedWithTheHiddenEntries) {
    DeadSwap dead;
    auto parsed = Journal::parse(read_file(dead.journal_file));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, dead.journal);

    write_file(dead.journal_file, "{\"entries\": [");
    write_file(dead.places / ".other.tmp", "kept: not a swap entry");
    recover_installation(dead.journal_file, {{.folder = dead.places, .name = {}}});
    EXPECT_FALSE(fs::exists(dead.journal_file));
    EXPECT_EQ(dead.hidden(), std::vector<std::string>{".other.tmp"});
    EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), "old codecs");
}

TEST(SwapJournal, OnlyTheNamedEntrysHiddenSiblingsAreRemovedBesideTheBundle) {
    TempDir temp;
    const fs::path apps = temp.path() / "Applications";
    write_file(apps / ".Olvenna.app.staging-12-0" / "half", "x");
    write_file(apps / ".Olvenna.app.previous-12-1" / "Contents" / "old", "x");
    write_file(apps / ".Other.app.staging-12-0" / "theirs", "x");
    write_file(apps / "Olvenna.app" / "Contents" / "Info.plist", "x");

    recover_installation(temp.path() / "no-journal.json", {{.folder = apps, .name = "Olvenna.app"}});

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(apps)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".Other.app.staging-12-0", "Olvenna.app"}));
}

TEST(SwapJournal, ACommitWritesTheJournalBeforeItsRenamesAndFinishRemovesItLast) {
    TempDir temp;
    const fs::path place = temp.path() / "codecs";
    write_file(place / "VERSION", "old");
    auto staging = StagingDir::create_beside(place);
    ASSERT_TRUE(staging);
    write_file(staging->path() / "codecs" / "VERSION", "new");
    const fs::path entry = staging->path() / "codecs";
    const fs::path journal_file = temp.path() / "journal.json";
    Replacement replacement;
    replacement.add(StagedEntry{.staging = std::move(*staging), .entry = entry}, place);

    ASSERT_TRUE(replacement.commit(Replacement::JournalPlan{
        .journal_file = journal_file, .registry_file = temp.path() / "componments.json", .registry_new = "{}"}));

    auto journal = Journal::parse(read_file(journal_file));
    ASSERT_TRUE(journal) << journal.error().message;
    ASSERT_EQ(journal->entries.size(), 1u);
    EXPECT_EQ(journal->entries[0].staged, entry);
    EXPECT_EQ(journal->entries[0].place, place);
    ASSERT_EQ(journal->entries[0].asides.size(), 1u);
    EXPECT_TRUE(fs::exists(journal->entries[0].asides[0].aside)) << "the old entry is aside where the journal says";
    EXPECT_FALSE(journal->registry_old.has_value());
    EXPECT_EQ(journal->registry_new, "{}");
    EXPECT_EQ(read_file(place / "VERSION"), "new");

    replacement.finish();
    EXPECT_FALSE(fs::exists(journal_file));
    EXPECT_FALSE(fs::exists(journal->entries[0].asides[0].aside));
}

}  // namespace
}  // namespace larkwell::swap
