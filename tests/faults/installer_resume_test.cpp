// The installer process killed in the middle of its downloads and started
// again, as a user would: the second run fetches only what the first one had
// not written, and installs every byte as released.
//
// The installer runs silently from its bundle, with the release feed on a
// loopback server given on its command line; https (the configuration and
// bug-report servers of the build's profile) goes to a loopback port where
// nothing listens, so nothing leaves the machine.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/read_file.h"
#include "download/file_name.h"
#include "download/resume_record.h"
#include "fault_world.h"

extern char** environ;

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_INSTALLER_EXE

// Starts the installer: silent, the feed on `feed_url`.
pid_t start_installer(const std::string& feed_url, const fs::path& output) {
    std::vector<std::string> args{LARKWELL_INSTALLER_EXE, "--silent", "--feed-url", feed_url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? child : -1;
}

// The exit status of a child that ends by itself, or -1.
int wait_for(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> ranges_of(const std::vector<testing::Request>& requests, std::size_t skip) {
    std::vector<std::string> ranges;
    for (std::size_t i = skip; i < requests.size(); ++i) ranges.push_back(requests[i].range().value_or("<none>"));
    return ranges;
}

// The installer's log file, for a failure's message.
std::string installer_log(const Sandbox& box) {
    std::error_code ec;
    std::string files;
    for (const auto& entry : fs::recursive_directory_iterator(box.home(), ec)) files += entry.path().string() + "\n";
    if (fs::exists(box.home() / "installer-output")) return files + testing::read_file(box.home() / "installer-output");
    for (const auto& entry : fs::recursive_directory_iterator(box.home(), ec))
        if (entry.path().extension() == ".log") return testing::read_file(entry.path());
    return "(no log file)";
}

TEST(InstallerResume, AnInstallerKilledDuringItsDownloadsFetchesOnlyWhatWasMissingAndInstallsEveryByte) {
    const Release& release = big_release();
    Sandbox box;
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    World world(release);
    // About 16 MiB/s per connection: the archive's parts take two seconds.
    const std::string archive_path = World::file_path(release.app_archive_name);
    world.downloads.serve_bytes(archive_path, *release.app_archive,
                                testing::FileOptions::with(testing::Delivery::paced(64 * 1024, std::chrono::milliseconds(4))));
    const fs::path cache = box.data_dir() / "installer-cache";
    // The cache keeps the URL's file name as the downloader writes it.
    const fs::path record_file =
        cache / "installer" / (download::get_file_name(world.downloads.url(archive_path)) + ".download.resume");

    std::random_device seed;
    const double fraction = std::uniform_real_distribution<double>(0.25, 0.75)(seed);
    const auto target = static_cast<std::uint64_t>(fraction * static_cast<double>(release.app_archive->size()));
    SCOPED_TRACE(fmt::format("killed once the archive's record counted {} bytes ({:.0f} %)", target, fraction * 100));

    const pid_t first = start_installer(world.downloads.url(World::FEED_PATH), box.home() / "installer-output");
    ASSERT_GT(first, 0);
    bool killed = false;
    for (int waited = 0; waited < 60000 && !killed; waited += 5) {
        int status = 0;
        if (waitpid(first, &status, WNOHANG) == first) break;
        if (auto text = read_file(record_file, download::MAX_RECORD_BYTES)) {
            if (auto record = download::parse_record(*text); record && record->done() >= target) {
                kill(first, SIGKILL);
                waitpid(first, &status, 0);
                killed = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(killed) << "the first run ended before it could be killed; its log:\n" << installer_log(box);

    const download::ResumeRecord record = download::parse_record(testing::read_file(record_file)).value();
    std::vector<std::string> expected{"<none>"};  // the size probe
    for (const auto& part : record.parts)
        if (part.done <= part.last - part.first)
            expected.push_back(fmt::format("bytes={}-{}", part.first + part.done, part.last));
    std::sort(expected.begin(), expected.end());
    // Components already complete when the process died are taken as they are.
    std::vector<std::string> complete_components;
    for (const auto& c : release.components)
        if (fs::exists(cache / c.role / download::get_file_name(world.downloads.url(World::file_path(c.archive_name)))))
            complete_components.push_back(c.role);
    const std::size_t archive_before = world.downloads.requests_for(archive_path).size();
    std::map<std::string, std::size_t> component_before;
    for (const auto& c : release.components)
        component_before[c.role] = world.downloads.requests_for(World::file_path(c.archive_name)).size();

    const pid_t second = start_installer(world.downloads.url(World::FEED_PATH), box.home() / "installer-output");
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_for(second), 0) << "the second run did not install; its log:\n" << installer_log(box);

    auto asked = ranges_of(world.downloads.requests_for(archive_path), archive_before);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, expected) << "the second run asks only for the bytes the record lacked";
    for (const auto& role : complete_components) {
        const auto& c = release.component(role);
        EXPECT_EQ(ranges_of(world.downloads.requests_for(World::file_path(c.archive_name)), component_before[role]),
                  (std::vector<std::string>{"<none>"}))
            << role << " was complete and is not fetched again";
    }
    std::string why;
    EXPECT_TRUE(fs::exists(box.installed_app()));
    EXPECT_FALSE(holds_wrong_bytes(box, release, &why)) << why;
    EXPECT_FALSE(fs::exists(cache / "installer")) << "the archive, its record and its folder go after success";
}

#else

TEST(InstallerResume, AnInstallerKilledDuringItsDownloadsFetchesOnlyWhatWasMissingAndInstallsEveryByte) {
    GTEST_SKIP() << "built without the installer executable";
}

#endif

}  // namespace
}  // namespace larkwell::faults_test
