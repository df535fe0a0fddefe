// The installer process killed in the middle of its downloads and started
// again, as a user would: the second run fetches only what the first one had
// not written, and installs every byte as released.
//
// The installer runs silently from its bundle, with the release feed on a
// loopback server given on its command line; https (the configuration and
// bug-report servers of the build's profile) goes to a loopback port where
// nothing listens, so nothing leaves the machine.
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/file_name.h"
#include "download/resume_record.h"
#include "fault_world.h"
#include "support/child_process.h"

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_INSTALLER_EXE

// Starts the installer: silent, the feed on `feed_url`, its output appended to `output`.
pid_t start_installer(const std::string& feed_url, const fs::path& output) {
    return testing::start_process({LARKWELL_INSTALLER_EXE, "--silent", "--feed-url", feed_url}, output);
}

std::vector<std::string> ranges_of(const std::vector<testing::Request>& requests, std::size_t skip) {
    std::vector<std::string> ranges;
    for (std::size_t i = skip; i < requests.size(); ++i) ranges.push_back(requests[i].range().value_or("<none>"));
    return ranges;
}

// What the installer printed and logged, for a failure's message.
std::string installer_output(const Sandbox& box) {
    std::string text = testing::read_file(box.home() / "installer-output");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(box.home(), ec))
        if (entry.path().extension() == ".log") text += "--- log file\n" + testing::read_file(entry.path());
    return text;
}

TEST(InstallerResume, AnInstallerKilledDuringItsDownloadsFetchesOnlyWhatWasMissingAndInstallsEveryByte) {
    const Release& release = big_release();
    Sandbox box(WITH_OLD_COPY);
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    World world(release);
    const std::string archive_path = serve_archive_paced(world, release);
    const fs::path cache = data_path(box) / "installer-cache";
    const fs::path record_file = archive_record_path(box, world, archive_path);

    std::random_device seed;
    const double fraction = std::uniform_real_distribution<double>(0.25, 0.75)(seed);
    const auto target = static_cast<std::uint64_t>(fraction * static_cast<double>(release.app_archive->size()));
    SCOPED_TRACE(fmt::format("killed once the archive's record counted {} bytes ({:.0f} %)", target, fraction * 100));

    const pid_t first = start_installer(world.downloads.url(World::FEED_PATH), box.home() / "installer-output");
    ASSERT_GT(first, 0);
    const bool killed = testing::kill_when(
        first,
        [&] {
            auto record = download::read_record(record_file);
            return record && record->done_bytes() >= target;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(killed) << "the first run ended before it could be killed; its output:\n" << installer_output(box);

    const download::ResumeRecord record = download::read_record(record_file).value();
    // The bytes the record lacks: the gaps between its done ranges.
    std::vector<download::ByteRange> gaps;
    std::uint64_t next = 0;
    for (const auto& range : record.done) {
        if (range.first > next) gaps.push_back({.first = next, .end = range.first});
        next = range.end;
    }
    if (next < record.size) gaps.push_back({.first = next, .end = record.size});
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
    EXPECT_EQ(testing::wait_for_exit(second), 0) << "the second run did not install; its output:\n"
                                                 << installer_output(box);

    // The second run asks only for the bytes the record lacked: every request
    // after the size probe lies in a gap, and every gap is asked from its start.
    const auto asked = ranges_of(world.downloads.requests_for(archive_path), archive_before);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "bytes=0-0") << "the size probe";
    std::size_t gap_starts = 0;
    for (std::size_t i = 1; i < asked.size(); ++i) {
        std::uint64_t from = 0, to = 0;
        ASSERT_EQ(std::sscanf(asked[i].c_str(), "bytes=%" SCNu64 "-%" SCNu64, &from, &to), 2) << asked[i];
        EXPECT_TRUE(std::ranges::any_of(gaps, [&](const auto& gap) { return from >= gap.first && to < gap.end; }))
            << asked[i] << " asks for bytes the record counts";
        gap_starts += std::ranges::count_if(gaps, [&](const auto& gap) { return gap.first == from; });
    }
    EXPECT_EQ(gap_starts, gaps.size()) << "every gap fetched from its first byte";
    for (const auto& role : complete_components) {
        const auto& c = release.component(role);
        EXPECT_EQ(ranges_of(world.downloads.requests_for(World::file_path(c.archive_name)), component_before[role]),
                  (std::vector<std::string>{"bytes=0-0"}))
            << role << " was complete and is not fetched again";
    }
    std::string why;
    EXPECT_TRUE(fs::exists(installed_app_path(box)));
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
