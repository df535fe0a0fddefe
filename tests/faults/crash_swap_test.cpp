// The installer process killed at every instant of swapping a new release
// into place (right before the first rename, right after each one) and while
// it unpacks, then started again as a user would: first with the feed out of
// reach, which must still leave one whole version, byte-exact, with a
// registry that describes it and nothing hidden behind; then with the feed
// back, which installs the new version whole. The same with the user's
// applications folder a link to another folder.
//
// The kill comes from a preload library of the tests (preload/kill_at_change.cpp);
// the installer itself carries nothing of it.
#include <stdlib.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault_world.h"
#include "installer_process.h"

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_CAN_KILL_INSTALLER

// Three entries (two components and the bundle), each with an old copy: six renames.
constexpr int SWAP_RENAMES = 6;

TEST(CrashConsistency, AKillAtAnyRenameOfTheSwapLeavesOneWholeVersionAndTheNextRunsRepairAndUpgrade) {
    const Release& older = older_small_release();
    const Release& newer = small_release();
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    // The user's applications folder as it is, or a link to a folder of the
    // user's choice (the installation goes through it, and so must a repair).
    for (const bool linked : {false, true}) {
        for (int kill_at = 0; kill_at <= SWAP_RENAMES; ++kill_at) {
            SCOPED_TRACE(fmt::format("killed {} rename {} of the swap{}", kill_at == 0 ? "before" : "after",
                                     kill_at == 0 ? 1 : kill_at, linked ? ", the applications folder a link" : ""));
            Sandbox box(WITH_OLD_COPY);
            if (linked) {
                const fs::path elsewhere = box.home() / "Volumes" / "Apps";
                fs::create_directories(elsewhere);
                fs::create_symlink(elsewhere, installed_app_path(box).parent_path());
            }
            {
                World world(older);
                ASSERT_EQ(run_installer(box, world.downloads.url(World::FEED_PATH)), 0) << output_of(box);
            }
            ASSERT_EQ(whole_version(box, older), "");
            World world(newer);
            const std::string feed = world.downloads.url(World::FEED_PATH);
            ASSERT_EQ(run_installer(box, feed, fmt::format("rename:{}", kill_at)), -1) << "the run was not killed:\n"
                                                                                       << output_of(box);

            EXPECT_NE(run_installer(box, std::string(UNREACHABLE_FEED)), 0);
            const std::string as_older = whole_version(box, older);
            const std::string as_newer = whole_version(box, newer);
            EXPECT_TRUE(as_older.empty() || as_newer.empty())
                << "neither version is whole: as 1.0.0: " << as_older << "; as 2.0.0: " << as_newer << "\n"
                << output_of(box);
            EXPECT_EQ(leftovers(box), std::vector<std::string>{});

            EXPECT_EQ(run_installer(box, feed), 0) << output_of(box);
            EXPECT_EQ(whole_version(box, newer), "");
            EXPECT_EQ(leftovers(box), std::vector<std::string>{});
        }
    }
}

TEST(CrashConsistency, AKillWhileTheApplicationUnpacksLeavesNothingBehindAfterTheNextRun) {
    const Release& older = older_small_release();
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    Sandbox box(WITH_OLD_COPY);
    World world(older);
    const std::string feed = world.downloads.url(World::FEED_PATH);
    ASSERT_EQ(run_installer(box, feed, "unpack"), -1) << output_of(box);
    bool staged = false;
    for (const auto& entry : fs::directory_iterator(installed_app_path(box).parent_path()))
        staged = staged || entry.path().filename().string().starts_with(".Olvenna.app.staging-");
    ASSERT_TRUE(staged) << "the kill left no staging folder to clean";

    EXPECT_NE(run_installer(box, std::string(UNREACHABLE_FEED)), 0);
    EXPECT_EQ(leftovers(box), std::vector<std::string>{});
    EXPECT_EQ(run_installer(box, feed), 0) << output_of(box);
    EXPECT_EQ(whole_version(box, older), "");
    EXPECT_EQ(leftovers(box), std::vector<std::string>{});
}

#else

TEST(CrashConsistency, AKillAtAnyRenameOfTheSwapLeavesOneWholeVersionAndTheNextRunsRepairAndUpgrade) {
    GTEST_SKIP() << "built without the installer executable";
}

TEST(CrashConsistency, AKillWhileTheApplicationUnpacksLeavesNothingBehindAfterTheNextRun) {
    GTEST_SKIP() << "built without the installer executable";
}

#endif

}  // namespace
}  // namespace larkwell::faults_test
