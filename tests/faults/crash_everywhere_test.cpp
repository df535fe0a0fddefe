// The installer process killed at every change it makes to the file system
// while it upgrades an installed release (every rename, unlink, rmdir, mkdir,
// creating open and sync, counted in a dry run by the preload library of the
// tests), and a run that repairs such a kill killed at every change of its
// own. After each kill the next run, with the feed out of reach, must leave
// one whole version: the bundle byte-exact the old or the new release, every
// component's files and the registry's versions of that same release, nothing
// hidden left behind; and a run with the feed then installs the new release.
//
// Each case starts from a copy of the sandbox taken once (the old release
// installed), so the enumeration costs three short installer runs per change.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault_world.h"
#include "installer_process.h"

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_CAN_KILL_INSTALLER

// The dry run's list of changes, one line each ("<n> <call> <path>").
std::vector<std::string> changes_of(const fs::path& file) {
    std::vector<std::string> lines;
    const std::string text = testing::read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The `nth` change (from 1) whose line holds every one of `parts`, counted
// from 1; 0 when there is none.
std::size_t nth_change(const std::vector<std::string>& changes, const std::vector<std::string>& parts, int nth = 1) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        bool all = true;
        for (const auto& part : parts) all = all && changes[i].find(part) != std::string::npos;
        if (all && --nth == 0) return i + 1;
    }
    return 0;
}

std::string killed_where(const std::vector<std::string>& changes, std::size_t kill_at) {
    if (kill_at == 0) return "killed before the first change";
    if (kill_at > changes.size()) return fmt::format("killed after change {} (past the dry run's)", kill_at);
    return fmt::format("killed after change {}/{}: {}", kill_at, changes.size(), changes[kill_at - 1]);
}

class CrashEverywhere : public ::testing::Test {
protected:
    void SetUp() override {
        {
            World world(older_);
            ASSERT_EQ(run_installer(box_, world.downloads.url(World::FEED_PATH)), 0) << output_of(box_);
        }
        ASSERT_EQ(whole_version(box_, older_), "");
        installed_older_.emplace(box_, box_.work("older-installed"));
    }

    // After a kill: the run without the feed leaves one whole version and
    // nothing hidden; the run with the feed installs the newer release.
    void expect_repaired(const std::string& feed) {
        EXPECT_NE(run_installer(box_, std::string(UNREACHABLE_FEED)), 0);
        EXPECT_EQ(one_whole_version(box_, older_, newer_), "") << output_of(box_);
        EXPECT_EQ(leftovers(box_), std::vector<std::string>{}) << output_of(box_);
        EXPECT_EQ(run_installer(box_, feed), 0) << output_of(box_);
        EXPECT_EQ(whole_version(box_, newer_), "") << output_of(box_);
        EXPECT_EQ(leftovers(box_), std::vector<std::string>{});
    }

    // The changes an upgrade from the older release to `feed` makes, counted
    // by a run that is not killed.
    std::vector<std::string> changes_of_an_upgrade(const std::string& feed) {
        const fs::path list = box_.work("upgrade-changes");
        fs::remove(list);
        installed_older_->restore();
        EXPECT_EQ(run_installer(box_, feed, "count", list), 0) << output_of(box_);
        return changes_of(list);
    }

    const Release& older_ = older_small_release();
    const Release& newer_ = small_release();
    testing::EnvVar closed_https_{"HTTPS_PROXY", "http://127.0.0.1:1"};
    Sandbox box_{WITH_OLD_COPY};
    std::optional<SandboxSnapshot> installed_older_;
};

TEST_F(CrashEverywhere, AnUpgradeKilledAtAnyChangeLeavesOneWholeVersionAndTheNextRunsRepairAndUpgrade) {
    World world(newer_);
    const std::string feed = world.downloads.url(World::FEED_PATH);
    const auto changes = changes_of_an_upgrade(feed);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(nth_change(changes, {"rename", ".Olvenna.app.staging-"}), 0u) << "the dry run did not swap";

    const auto started = std::chrono::steady_clock::now();
    int killed = 0;
    for (std::size_t kill_at = 0; kill_at <= changes.size(); ++kill_at) {
        SCOPED_TRACE(killed_where(changes, kill_at));
        installed_older_->restore();
        const int status = run_installer(box_, feed, fmt::format("change:{}", kill_at));
        if (status == -1) ++killed;
        // A run that made fewer changes than its dry run ends on its own.
        ASSERT_TRUE(status == -1 || status == 0) << output_of(box_);
        expect_repaired(feed);
        if (HasFailure()) break;
    }
    std::printf("[ figures  ] upgrade: %zu changes, %d runs killed, %.1f s\n", changes.size(), killed,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_GE(killed, static_cast<int>(changes.size()) * 9 / 10) << "the runs made far fewer changes than the dry run";
}

TEST_F(CrashEverywhere, ARepairKilledAtAnyChangeOfItsOwnIsRepairedByTheNextRun) {
    World world(newer_);
    const std::string feed = world.downloads.url(World::FEED_PATH);
    const auto upgrade = changes_of_an_upgrade(feed);
    ASSERT_FALSE(HasFailure());

    // Three unfinished upgrades: one killed while the old entries go aside
    // and the new ones in (undone), one killed after the registry's new text
    // and before the commit mark (undone, the registry's old text written
    // back), one killed while the old copies are deleted (completed).
    struct Start {
        const char* name;
        std::size_t kill_at;
    };
    // The second rename onto the journal is its commit mark; a few changes
    // later the old copies are being deleted.
    const std::size_t mark = nth_change(upgrade, {"rename", "-> ", "/installer-journal.json"}, 2);
    const Start starts[] = {
        {"while swapping", nth_change(upgrade, {"rename", ".Olvenna.app.previous-"})},
        {"after the registry", nth_change(upgrade, {"rename", "-> ", "/componments.json"})},
        {"while deleting the old copies", mark == 0 ? 0 : mark + 4},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(fmt::format("the upgrade killed {} ({})", start.name, killed_where(upgrade, start.kill_at)));
        ASSERT_GT(start.kill_at, 0u);
        installed_older_->restore();
        ASSERT_EQ(run_installer(box_, feed, fmt::format("change:{}", start.kill_at)), -1) << output_of(box_);
        const SandboxSnapshot unfinished(box_, box_.work("unfinished"));
        const fs::path list = box_.work("repair-changes");
        fs::remove(list);
        EXPECT_NE(run_installer(box_, std::string(UNREACHABLE_FEED), "count", list), 0);
        const auto changes = changes_of(list);
        ASSERT_GT(changes.size(), 0u) << "the dry run repaired nothing";

        for (std::size_t kill_at = 0; kill_at <= changes.size(); ++kill_at) {
            SCOPED_TRACE(killed_where(changes, kill_at));
            unfinished.restore();
            const int status = run_installer(box_, std::string(UNREACHABLE_FEED), fmt::format("change:{}", kill_at));
            ASSERT_NE(status, 0) << output_of(box_);
            expect_repaired(feed);
            if (HasFailure()) return;
        }
    }
}

#else

TEST(CrashEverywhere, AnUpgradeKilledAtAnyChangeLeavesOneWholeVersionAndTheNextRunsRepairAndUpgrade) {
    GTEST_SKIP() << "built without the installer executable";
}

TEST(CrashEverywhere, ARepairKilledAtAnyChangeOfItsOwnIsRepairedByTheNextRun) {
    GTEST_SKIP() << "built without the installer executable";
}

#endif

}  // namespace
}  // namespace larkwell::faults_test
