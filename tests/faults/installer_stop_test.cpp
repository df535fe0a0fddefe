// The silent installer stopped by Ctrl-C or a polite kill in the middle of
// its downloads: it ends through the run's stop token with the shell's status
// for the signal, says so in its log, keeps what it downloaded for the next
// run and releases its lock, so the next run installs at once. A signal
// while the application unpacks ends the run before its swap begins. A
// signal that comes after the success was told does not turn it into a
// failure.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/file_name.h"
#include "download/resume_record.h"
#include "fault_world.h"
#include "installer_process.h"
#include "support/child_process.h"

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_INSTALLER_EXE

std::string log_text(const Sandbox& box) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(box.home(), ec))
        if (entry.path().extension() == ".log") text += testing::read_file(entry.path());
    return text;
}

TEST(InstallerStop, ASignalStopsTheSilentRunWhichKeepsItsDownloadAndLeavesTheNextRunFreeToInstall) {
    struct Case {
        int signal;
        int status;
    };
    for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        SCOPED_TRACE(fmt::format("signal {}", c.signal));
        const Release& release = big_release();
        Sandbox box(WITH_OLD_COPY);
        testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
        World world(release);
        const fs::path record_file = archive_record_path(box, world, serve_archive_paced(world, release));
        const std::vector<std::string> argv{LARKWELL_INSTALLER_EXE, "--silent", "--feed-url",
                                            world.downloads.url(World::FEED_PATH)};

        const pid_t first = testing::start_process(argv, box.home() / "installer-output");
        ASSERT_GT(first, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto record = download::read_record(record_file);
            if (record && record->done_bytes() > 0) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(::kill(first, c.signal), 0);
        EXPECT_EQ(testing::wait_for_exit(first), c.status) << log_text(box);
        EXPECT_NE(log_text(box).find("installation stopped"), std::string::npos) << log_text(box);
        EXPECT_EQ(log_text(box).find("report error to"), std::string::npos) << "a stop is not reported as a failure";
        EXPECT_TRUE(download::read_record(record_file).has_value()) << "the partial download is kept for later";
        EXPECT_FALSE(fs::exists(installed_app_path(box))) << "nothing was installed";

        const pid_t second = testing::start_process(argv, box.home() / "installer-output");
        ASSERT_GT(second, 0);
        EXPECT_EQ(testing::wait_for_exit(second), 0) << log_text(box);
        std::string why;
        EXPECT_TRUE(fs::exists(installed_app_path(box)));
        EXPECT_FALSE(holds_wrong_bytes(box, release, &why)) << why;
    }
}

#ifdef LARKWELL_CAN_KILL_INSTALLER
TEST(InstallerStop, ASignalAfterTheInstallationSucceededStillEndsTheSilentRunWithSuccess) {
    const Release& release = small_release();
    Sandbox box(WITH_OLD_COPY);
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    World world(release);
    // SIGTERM while the cache is emptied, after "install_finished" told the success.
    const int status = run_installer(box, world.downloads.url(World::FEED_PATH), "term:*:" + release.app_archive_name);
    EXPECT_EQ(status, 0) << output_of(box);
    EXPECT_NE(output_of(box).find(R"({"event":"install_finished","payload":{"error":false,"message":null}})"),
              std::string::npos)
        << output_of(box);
    EXPECT_EQ(whole_version(box, release), "");
}

TEST(InstallerStop, ASignalWhileTheApplicationUnpacksEndsTheRunBeforeItsSwapAndTheNextRunInstalls) {
    const Release& release = small_release();
    Sandbox box(WITH_OLD_COPY);
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    World world(release);
    const std::string feed = world.downloads.url(World::FEED_PATH);
    // SIGTERM once the application's staging folder is made: the archives
    // are in, the swap not begun.
    const int status = run_installer(box, feed, "term:mkdir:/.Olvenna.app.staging-*");
    EXPECT_EQ(status, 143) << output_of(box);
    EXPECT_NE(output_of(box).find("installation stopped"), std::string::npos) << output_of(box);
    EXPECT_FALSE(fs::exists(installed_app_path(box))) << "swapped in after the stop";
    EXPECT_TRUE(fs::exists(old_copy_path(box))) << "the old copy went after the stop";
    EXPECT_FALSE(fs::exists(registry_path(box)));

    EXPECT_EQ(run_installer(box, feed), 0) << output_of(box);
    EXPECT_EQ(whole_version(box, release), "");
    EXPECT_EQ(leftovers(box), std::vector<std::string>{});
}
#endif

#else

TEST(InstallerStop, ASignalStopsTheSilentRunWhichKeepsItsDownloadAndLeavesTheNextRunFreeToInstall) {
    GTEST_SKIP() << "built without the installer executable";
}

#endif

}  // namespace
}  // namespace larkwell::faults_test
