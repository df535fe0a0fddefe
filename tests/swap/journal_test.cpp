// The swap journal and the recovery of a run that died in the middle of its
// swap: every instant of a two-entry swap (before the first rename, after
// each one, after the registry, after the commit mark, while the old copies
// are deleted) is laid out on disk by hand, as a killed process leaves it,
// and recovery must leave one whole version with the registry that describes
// it, and nothing hidden. Then the journal as input from disk: journals that
// name paths the installer does not own, or that do not read, are set aside
// and nothing they name changes; and a repair that cannot write the registry
// keeps the journal and the old copies for the next run.
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/staging_dir.h"
#include "swap/journal.h"
#include "swap/recovery.h"
#include "swap/replacement.h"
#include "support/file_size_limit.h"
#include "support/paths.h"

namespace larkwell::swap {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::read_file;

using larkwell::testing::FileSizeLimit;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;

// Two installed entries (a folder and a file) with new versions staged, the
// journal a run writes before its first rename, and the four renames of the
// swap in their order.
struct DeadSwap {
    TempDir temp;
    fs::path places = temp.path() / "components";
    // The registry file the journal names; its text ("old registry" or "new registry") shows which
    // version recovery chose.
    fs::path registry = temp.path() / "componments.json";
    fs::path journal_file = temp.path() / "installer-journal.json";
    // The only paths recovery may touch; the refusal tests point journal members outside these and
    // expect nothing there to change.
    RecoveryPlaces owned{.journal_file = journal_file,
                         .registry_file = registry,
                         .bundle = temp.path() / "Applications" / "Olvenna.app",
                         .components_dir = places};
    Journal journal;

    // Lays out, by hand, the disk as a run leaves it just before its first rename: old entries in
    // place, new ones inside hidden staging folders, the old registry, and the journal already
    // written.
    DeadSwap() {
        write_file(places / "codecs" / "VERSION", "old codecs");
        write_file(places / "node_modules.asar", "old asar");
        write_file(places / ".codecs.staging-7-0" / "codecs" / "VERSION", "new codecs");
        write_file(places / ".node_modules.asar.staging-7-1" / "node_modules.asar", "new asar");
        write_file(registry, "old registry");
        // Each entry's asides move the current place to a hidden ".previous" sibling before the
        // staged entry takes the place. The registry members hold whole file texts.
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
        // Built in swap order: each entry's asides, then its staged move. Here that gives codecs
        // aside, new codecs in, asar aside, new asar in. So a count of 1 leaves no codecs at its
        // place, and 3 leaves asar missing.
        std::vector<std::pair<fs::path, fs::path>> renames;
        for (const auto& entry : journal.entries) {
            for (const auto& aside : entry.asides) renames.emplace_back(aside.place, aside.aside);
            renames.emplace_back(entry.staged, entry.place);
        }
        for (int i = 0; i < count; ++i) ASSERT_EQ(std::rename(renames[i].first.c_str(), renames[i].second.c_str()), 0);
    }
    // The commit mark, written after the registry.
    void commit() {
        // The mark is set by rewriting the whole journal with `committed` true, as the run does
        // after writing the registry.
        journal.committed = true;
        ASSERT_TRUE(write_journal(journal_file, journal));
    }
    // Lists only the top-level dot-names in the components folder; an empty result means no
    // staging, previous or other hidden leftover survived.
    std::vector<std::string> hidden() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(places))
            if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST(SwapJournal, AKilledSwapIsUndoneUntilItsCommitMarkAndCompletedFromThenWhateverTheOldCopiesLookLike) {
    struct Case {
        int renames;
        bool registry_written;
        bool committed;
        int old_copies_deleted;  // after the commit: whole, or half deleted
        std::string version;     // "old" or "new"
    };
    // The expected version flips only with the commit mark. Every kill up to and including
    // "registry written, no mark" rolls back to old, and every case with the mark completes to
    // new, however much of the old copies is gone.
    const std::vector<Case> cases{{0, false, false, 0, "old"}, {1, false, false, 0, "old"}, {2, false, false, 0, "old"},
                                  {3, false, false, 0, "old"}, {4, false, false, 0, "old"}, {4, true, false, 0, "old"},
                                  {4, true, true, 0, "new"},   {4, true, true, 1, "new"},   {4, true, true, 2, "new"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("killed after {} renames{}{}, {} old copies deleting", c.renames,
                                 c.registry_written ? " and the registry" : "", c.committed ? " and the mark" : "",
                                 c.old_copies_deleted));
        DeadSwap dead;
        dead.rename_first(c.renames);
        if (c.registry_written) write_file(dead.registry, "new registry");
        if (c.committed) dead.commit();
        // A deletion cut halfway: the copy's first file gone, the rest there.
        if (c.old_copies_deleted >= 1) fs::remove(dead.places / ".codecs.previous-7-2" / "VERSION");
        // The asar copy is a single file, so "deleted" means it is gone entirely.
        if (c.old_copies_deleted >= 2) fs::remove(dead.places / ".node_modules.asar.previous-7-3");
        // Captured after the setup, so only messages from recovery are checked.
        const log::LogCapture capture;

        EXPECT_TRUE(recover_installation(dead.owned));

        EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), c.version + " codecs");
        EXPECT_EQ(read_file(dead.places / "node_modules.asar"), c.version + " asar");
        EXPECT_EQ(read_file(dead.registry), c.version + " registry");
        // In every case, leftover staging folders and old copies must be gone after recovery, not
        // only the journal.
        EXPECT_EQ(dead.hidden(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dead.journal_file));
        EXPECT_THAT(capture.messages(log::MAIN),
                    ::testing::Contains(c.version == "new" ? "completed the unfinished installation"
                                                           : "rolled back the unfinished installation"));
    }
}

// A journal with no `committed` member is judged by the registry instead. If the registry already
// holds `registry_new`, the swap counts as committed and is completed; otherwise it is rolled
// back.
TEST(SwapJournal, AnEarlierInstallersJournalCountsAsCommittedOnceTheRegistryHoldsItsNewText) {
    for (const bool registry_written : {false, true}) {
        SCOPED_TRACE(registry_written ? "registry written" : "registry not written");
        DeadSwap dead;
        dead.journal.committed.reset();  // no "committed" member at all
        ASSERT_TRUE(write_journal(dead.journal_file, dead.journal));
        // Proves the written text really lacks the key, so the case covers the earlier format and
        // not `committed: false`.
        ASSERT_EQ(read_file(dead.journal_file).find("committed"), std::string::npos);
        dead.rename_first(4);
        if (registry_written) {
            write_file(dead.registry, "new registry");
            // With the codecs copy already removed, only completion can leave a whole version, so
            // this pairing shows the registry text decides.
            fs::remove_all(dead.places / ".codecs.previous-7-2");  // it was deleting the old copies
        }

        EXPECT_TRUE(recover_installation(dead.owned));

        const std::string version = registry_written ? "new" : "old";
        EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), version + " codecs");
        EXPECT_EQ(read_file(dead.registry), version + " registry");
        EXPECT_EQ(dead.hidden(), std::vector<std::string>{});
    }
}

// With `registry_old` unset the journal records that no registry existed. A rollback after three
// renames must then delete the half-written registry rather than leave it.
TEST(SwapJournal, WithoutARegistryBeforeTheSwapTheUndoneSwapLeavesNone) {
    DeadSwap dead;
    fs::remove(dead.registry);
    dead.journal.registry_old.reset();
    ASSERT_TRUE(write_journal(dead.journal_file, dead.journal));
    dead.rename_first(3);
    write_file(dead.registry, "half");

    EXPECT_TRUE(recover_installation(dead.owned));

    EXPECT_FALSE(fs::exists(dead.registry));
    EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), "old codecs");
}

TEST(SwapJournal, RoundTripsItsPlanAndAnUnreadableJournalIsRemovedWithTheHiddenEntries) {
    DeadSwap dead;
    // Parsing the text that `write_journal` produced gives back an equal plan.
    auto parsed = Journal::parse(read_file(dead.journal_file));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, dead.journal);

    // Truncated JSON cannot be parsed. Recovery must still succeed, drop the journal, and sweep
    // the two entries' staging folders.
    write_file(dead.journal_file, "{\"entries\": [");
    // Its name belongs to no swap entry, so the sweep keeps it, and it is the one hidden name
    // expected afterwards.
    write_file(dead.places / ".other.tmp", "kept: not a swap entry");
    EXPECT_TRUE(recover_installation(dead.owned));
    EXPECT_FALSE(fs::exists(dead.journal_file));
    EXPECT_EQ(dead.hidden(), std::vector<std::string>{".other.tmp"});
    EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), "old codecs");
}

// Every member of the wrong shape is refused as unreadable input: a missing
// member, a text where a list belongs, a list given as an object's values.
TEST(SwapJournal, AJournalOfTheWrongShapeIsRefusedAsInput) {
    // A one-entry plan under a made-up `/d`; `parse` accepts it, so parsing checks the shape only,
    // not whether the paths are owned.
    Journal plan;
    plan.entries.push_back({.staged = "/d/.codecs.staging-1-0/codecs",
                            .place = "/d/codecs",
                            .asides = {{.place = "/d/codecs", .aside = "/d/.codecs.previous-1-1"}}});
    plan.registry_file = "/d/componments.json";
    plan.registry_old = "old";
    plan.registry_new = "new";
    // Going through `text()` and a JSON tree lets each case damage exactly one member of an
    // otherwise valid journal.
    const nlohmann::json valid = nlohmann::json::parse(plan.text());
    ASSERT_TRUE(Journal::parse(valid.dump()));

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
    };
    const std::vector<Case> cases{
        {"an array", [](nlohmann::json& j) { j = nlohmann::json::array({j}); }},
        {"no entries", [](nlohmann::json& j) { j.erase("entries"); }},
        {"entries an object",
         [](nlohmann::json& j) {
             // nlohmann's braced form with key/value pairs builds an object, `{"first": entry}`,
             // where a list belongs.
             j["entries"] = {{"first", j["entries"][0]}};
         }},
        {"an entry a text", [](nlohmann::json& j) { j["entries"][0] = "/d/codecs"; }},
        {"a staged path a number", [](nlohmann::json& j) { j["entries"][0]["staged"] = 7; }},
        {"no place", [](nlohmann::json& j) { j["entries"][0].erase("place"); }},
        {"asides an object", [](nlohmann::json& j) { j["entries"][0]["asides"] = j["entries"][0]["asides"][0]; }},
        {"an aside without its path", [](nlohmann::json& j) { j["entries"][0]["asides"][0].erase("aside"); }},
        {"no registry", [](nlohmann::json& j) { j.erase("registry"); }},
        {"the registry a text", [](nlohmann::json& j) { j["registry"] = "/d/componments.json"; }},
        {"no old registry text", [](nlohmann::json& j) { j["registry"].erase("old"); }},
        {"an old registry text of false", [](nlohmann::json& j) { j["registry"]["old"] = false; }},
        {"a new registry text of null", [](nlohmann::json& j) { j["registry"]["new"] = nullptr; }},
        {"a commit mark of \"true\"", [](nlohmann::json& j) { j["committed"] = "true"; }},
        {"a commit mark of 1", [](nlohmann::json& j) { j["committed"] = 1; }},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy of the valid tree, so the damage does not add up across
        // cases.
        nlohmann::json edited = valid;
        c.edit(edited);
        const auto parsed = Journal::parse(edited.dump());
        ASSERT_FALSE(parsed) << c.name;
        // Every shape error must come back as refused input with the same message prefix,
        // whichever member is wrong.
        EXPECT_EQ(parsed.error().kind, ErrorKind::refused_input) << c.name;
        EXPECT_THAT(parsed.error().message, ::testing::StartsWith("unreadable journal: ")) << c.name;
    }
}

// With no journal, recovery sweeps only the bundle's own staging and previous siblings. Another
// app's hidden folder stays, and the bundle already in place is not replaced by its old copy.
TEST(SwapJournal, OnlyTheNamedEntrysHiddenSiblingsAreRemovedBesideTheBundle) {
    TempDir temp;
    const fs::path apps = temp.path() / "Applications";
    write_file(apps / ".Olvenna.app.staging-12-0" / "half", "x");
    write_file(apps / ".Olvenna.app.previous-12-1" / "Contents" / "old", "x");
    write_file(apps / ".Other.app.staging-12-0" / "theirs", "x");
    write_file(apps / "Olvenna.app" / "Contents" / "Info.plist", "x");

    EXPECT_TRUE(recover_installation({.journal_file = temp.path() / "no-journal.json",
                                      .registry_file = temp.path() / "componments.json",
                                      .bundle = apps / "Olvenna.app",
                                      .components_dir = temp.path() / "components"}));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(apps)) left.push_back(entry.path().filename().string());
    // Sorted because `directory_iterator` yields entries in no set order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".Other.app.staging-12-0", "Olvenna.app"}));
}

// Checks what `commit()` leaves for recovery. The journal is readable and names the real aside, it
// is not yet marked, and `registry_old` is empty since no registry existed. `finish()` then
// removes the aside and, last, the journal.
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
    // The mark belongs to `finish()`, so a kill right after `commit()` still rolls back.
    EXPECT_EQ(journal->committed, false) << "not committed before finish()";
    EXPECT_EQ(read_file(place / "VERSION"), "new");

    ASSERT_TRUE(replacement.finish());
    EXPECT_FALSE(fs::exists(journal_file));
    EXPECT_FALSE(fs::exists(journal->entries[0].asides[0].aside));
}

// Every file and folder below `root`, with the bytes of each file: what must
// not change.
std::string listing_of(const fs::path& root) {
    // Uses the `error_code` overloads, so a missing root yields an empty listing instead of an
    // exception. Links are shown by their target and not followed, files with their bytes, and
    // lines are sorted so iteration order cannot matter.
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string line = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            line += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            line += " = " + read_file(it->path());
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(SwapJournal, AJournalNamingPathsTheInstallerDoesNotOwnOrThatDoesNotReadIsSetAsideAndNothingChanges) {
    struct Case {
        std::string name;
        // Edits the dead swap's journal; returns its text (empty: Journal::text()).
        std::function<std::string(DeadSwap&, const fs::path& outside)> make;
        // `make` may also damage the disk, and returning a non-empty text replaces the serialised
        // journal outright.
        std::string named;  // a text the warn line must hold besides the journal's path
    };
    const std::vector<Case> cases{
        {"a place outside",
         [](DeadSwap& d, const fs::path& outside) {
             // Both the place and its aside are moved outside, so the journal is self-consistent
             // and only ownership is wrong.
             d.journal.entries[0].place = outside / "photos";
             d.journal.entries[0].asides[0] = {.place = outside / "photos", .aside = outside / ".photos.previous-1"};
             return std::string();
         },
         "photos"},
        {"a place with ..",
         [](DeadSwap& d, const fs::path&) {
             // Lies under `places` by its text but resolves outside it, so the check must handle
             // "..", not just prefixes.
             d.journal.entries[0].place = d.places / ".." / "outside" / "photos";
             return std::string();
         },
         "photos"},
        {"a place that is neither the bundle nor a component",
         [](DeadSwap& d, const fs::path&) {
             // Inside the temp folder yet neither the bundle nor under the components folder.
             d.journal.entries[1].place = d.temp.path() / "Applications" / "Other.app";
             return std::string();
         },
         "Other.app"},
        {"an aside that is no hidden copy beside its place",
         [](DeadSwap& d, const fs::path& outside) {
             // The place stays owned; only the aside is not a hidden copy beside it.
             d.journal.entries[0].asides[0].aside = outside / "photos";
             return std::string();
         },
         "photos"},
        {"a staged entry outside a staging folder",
         [](DeadSwap& d, const fs::path& outside) {
             d.journal.entries[0].staged = outside / "photos";
             return std::string();
         },
         "photos"},
        {"the registry elsewhere",
         [](DeadSwap& d, const fs::path& outside) {
             // Marked committed, so completing recovery would write the new registry text over the
             // user's file.
             d.journal.registry_file = outside / "photos" / "precious.jpg";
             d.journal.committed = true;
             return std::string();
         },
         "precious.jpg"},
        {"a link on the way",
         [](DeadSwap& d, const fs::path& outside) {
             fs::remove_all(d.places / ".codecs.staging-7-0");
             // Every path stays textually under the staging folder while the folder itself is a
             // link leading outside.
             fs::create_symlink(outside, d.places / ".codecs.staging-7-0");
             d.journal.entries[0].staged = d.places / ".codecs.staging-7-0" / "photos";
             return std::string();
         },
         ".codecs.staging-7-0"},
        {"huge",
         [](DeadSwap& d, const fs::path&) {
             // Twice the limit, so the size check alone must refuse it before any parsing.
             d.journal.registry_new = std::string(2 * MAX_JOURNAL_BYTES, 'x');
             return d.journal.text();
         },
         "larger than"},
        {"truncated", [](DeadSwap& d, const fs::path&) { return d.journal.text().substr(0, 100); }, "unreadable"},
        {"not JSON", [](DeadSwap&, const fs::path&) { return std::string("\x89PNG\r\n garbage"); }, "unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeadSwap dead;
        const fs::path outside = dead.temp.path() / "outside";
        write_file(outside / "photos" / "precious.jpg", "the user's photo");
        // After one rename the old codecs exist only as their aside; the refused journal must not
        // stop the sweep from putting them back.
        dead.rename_first(1);  // the codecs aside, as a kill leaves it
        std::string text = c.make(dead, outside);
        if (text.empty()) text = dead.journal.text();
        write_file(dead.journal_file, text);
        // Snapshot taken after the journal is written, so any change to the outside tree made by
        // recovery shows up as a difference.
        const std::string outside_before = listing_of(outside);
        const log::LogCapture capture;

        EXPECT_TRUE(recover_installation(dead.owned));

        // Every case is judged, whatever an earlier check found missing.
        const auto text_of = [](const fs::path& file) {
            // Gives a readable placeholder instead of failing to read, so a missing file shows up
            // in the comparison.
            return fs::is_regular_file(file) ? read_file(file) : "(" + file.filename().string() + " missing)";
        };
        EXPECT_EQ(listing_of(outside), outside_before);
        EXPECT_FALSE(fs::exists(dead.journal_file));
        // `+=` appends to the file name, giving "installer-journal.json.refused" beside it, byte
        // for byte the refused text.
        EXPECT_EQ(text_of(fs::path(dead.journal_file) += ".refused"), text) << "kept for a bug report";
        EXPECT_EQ(text_of(dead.registry), "old registry");
        bool named = false;
        // Any one warn record is enough if it starts with the quoted journal path and names the
        // offending part.
        for (const auto& record : capture.records())
            named = named || (record.level == log::Level::warn &&
                              record.message.starts_with("refusing the installation journal \"" +
                                                         dead.journal_file.string() + "\"") &&
                              record.message.find(c.named) != std::string::npos);
        EXPECT_TRUE(named) << ::testing::PrintToString(capture.messages(log::MAIN));
        // The sweep went on: the only copy of the old codecs is back.
        EXPECT_EQ(text_of(dead.places / "codecs" / "VERSION"), "old codecs");
        EXPECT_EQ(dead.hidden(), std::vector<std::string>{});
    }
}

// The repair writes the registry while its disk is full. The repair must fail and leave the
// journal, the old registry and both old copies, so that a later run without the limit can still
// complete the swap.
TEST(SwapJournal, ARepairThatCannotWriteTheRegistryKeepsTheJournalAndTheOldCopiesForTheNextRun) {
    DeadSwap dead;
    dead.rename_first(4);
    dead.commit();
    {
        const FileSizeLimit full_disk(4);  // no file of more than 4 bytes can be written
        // Only this call runs while `full_disk` exists; the block ends its lifetime before the
        // second recovery.
        auto repaired = recover_installation(dead.owned);
        ASSERT_FALSE(repaired.has_value());
        EXPECT_THAT(repaired.error().message, ::testing::StartsWith("Could not repair the unfinished installation: "));
    }
    EXPECT_TRUE(fs::exists(dead.journal_file));
    EXPECT_EQ(read_file(dead.registry), "old registry");
    EXPECT_EQ(read_file(dead.places / ".codecs.previous-7-2" / "VERSION"), "old codecs");
    EXPECT_EQ(read_file(dead.places / ".node_modules.asar.previous-7-3"), "old asar");

    EXPECT_TRUE(recover_installation(dead.owned));
    EXPECT_EQ(read_file(dead.registry), "new registry");
    EXPECT_EQ(read_file(dead.places / "codecs" / "VERSION"), "new codecs");
    EXPECT_EQ(dead.hidden(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dead.journal_file));
}

// Without a journal the old copies are the only evidence. An empty place gets back its newest
// copy, an occupied place keeps its current entry and loses the copy, and hidden temporaries are
// deleted.
TEST(SwapJournal, WithoutAJournalTheNewestOldCopyGoesBackToAnEmptyPlaceAndTheTemporariesGo) {
    TempDir temp;
    const fs::path apps = temp.path() / "Applications";
    const fs::path data = temp.path() / "data";
    const fs::path components = data / "com.olvenna";
    // A journal lost to a power loss, or an earlier installer killed between
    // "old aside" and "new in": the copies are the only ones.
    write_file(apps / ".Olvenna.app.previous-3-1" / "Contents" / "Info.plist", "older bundle");
    write_file(apps / ".Olvenna.app.previous-4-1" / "Contents" / "Info.plist", "old bundle");
    // Gives the older copy the later modification time, so a choice by modification time would
    // restore the wrong bundle.
    fs::last_write_time(apps / ".Olvenna.app.previous-3-1", fs::file_time_type::clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The newest: its status changed last (a rename sets it).
    fs::rename(apps / ".Olvenna.app.previous-4-1", apps / ".Olvenna.app.previous-4-2");
    // The codecs place is empty, so this copy is expected back at "codecs".
    write_file(components / ".codecs.previous-4-3" / "VERSION", "old codecs");
    write_file(components / "plugins" / "VERSION", "plugins");
    // "plugins" is still present, so its older copy is expected to be deleted, not restored.
    write_file(components / ".plugins.previous-4-4" / "VERSION", "older plugins");
    // Half-written temporaries of the journal and the registry; every name with ".tmp-" must go,
    // while the real registry stays.
    write_file(data / ".installer-journal.json.tmp-4-5", "{\"entries\":");
    write_file(data / ".componments.json.tmp-4-6", "{");
    write_file(data / "componments.json", "{}");

    EXPECT_TRUE(recover_installation({.journal_file = data / "installer-journal.json",
                                      .registry_file = data / "componments.json",
                                      .bundle = apps / "Olvenna.app",
                                      .components_dir = components}));

    EXPECT_EQ(listing_of(apps), "Olvenna.app\nOlvenna.app/Contents\nOlvenna.app/Contents/Info.plist = old bundle\n");
    EXPECT_EQ(listing_of(components), "codecs\ncodecs/VERSION = old codecs\nplugins\nplugins/VERSION = plugins\n");
    EXPECT_EQ(listing_of(data).find(".tmp-"), std::string::npos) << listing_of(data);
}

// A `finish()` that cannot write its commit mark must roll back. The old entry returns, the
// registry gets its old text again, and the journal is removed.
TEST(SwapJournal, AFinishWhoseCommitMarkCannotBeWrittenUndoesTheSwap) {
    TempDir temp;
    const fs::path place = temp.path() / "codecs";
    write_file(place / "VERSION", "old");
    auto staging = StagingDir::create_beside(place);
    ASSERT_TRUE(staging);
    write_file(staging->path() / "codecs" / "VERSION", "new");
    const fs::path entry = staging->path() / "codecs";
    const fs::path journal_file = temp.path() / "journal.json";
    const fs::path registry = temp.path() / "componments.json";
    write_file(registry, "{}");
    Replacement replacement;
    replacement.add(StagedEntry{.staging = std::move(*staging), .entry = entry}, place);
    ASSERT_TRUE(replacement.commit(Replacement::JournalPlan{
        .journal_file = journal_file, .registry_file = registry, .registry_new = "{\"a\":1}"}));
    // Stands in for the run's registry write between `commit()` and `finish()`, so the rollback
    // must undo it.
    write_file(registry, "{\"a\":1}");
    {
        const FileSizeLimit full_disk(4);
        EXPECT_FALSE(replacement.finish());
    }
    EXPECT_EQ(read_file(place / "VERSION"), "old");
    EXPECT_EQ(read_file(registry), "{}");
    EXPECT_FALSE(fs::exists(journal_file));
}

}  // namespace
}  // namespace larkwell::swap
