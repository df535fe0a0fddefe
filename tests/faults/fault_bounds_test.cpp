// Servers and disks that try to hold, bloat or confuse an installation: a
// body dripped just inside the read limit, an endless or deeply nested feed,
// sizes that overflow, a disk that fills during the download, and feed values
// that carry control characters into the log. Each ends within its limit, and
// a failure says what failed and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>

#include "core/log.h"
#include "fault_world.h"
#include "support/small_fs.h"
#include "system/platform.h"

namespace larkwell::faults_test {
namespace {

using testing::Delivery;
using testing::Fault;
using testing::FileOptions;
using testing::Reply;
using testing::Request;

void serve_feed(World& world, std::string text) {
    world.downloads.route(std::string(World::FEED_PATH),
                          [text = std::move(text)](const Request&) { return Reply::text(200, text, "text/yaml"); });
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One byte now and then keeps the read limit from ever running out; the rate
// floor ends the attempt and the part resumes where the drip stopped.
TEST(FaultBounds, ABodyDrippedBelowTheRateFloorIsRetriedToAVerifiedInstallation) {
    const Release& release = small_release();
    Scenario scenario("archive dripped below the rate floor");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    world.settings.min_rate_bytes_per_sec = 1024;
    world.settings.min_rate_window_secs = 1;
    const std::uint64_t size = release.app_archive->size();
    world.serve_file(release.app_archive_name, release.app_archive,
                     testing::faults::once_per_part({{0, size - 1}}, size, [](const Request&, std::size_t) {
                         return Fault::with(FileOptions::with(Delivery::paced(16, std::chrono::milliseconds(250))));
                     }));
    const log::LogCapture logs;

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::verified, outcome, box, release);
    const auto requests = world.downloads.requests_for(World::file_path(release.app_archive_name));
    ASSERT_GE(requests.size(), 3u) << "probe, the dripped request, the resumption";
    bool floor_logged = false;
    for (const auto& m : logs.messages(log::DOWNLOAD))
        floor_logged = floor_logged || (m.starts_with("part retries 1, offset ") &&
                                        m.find("below the floor of 1024 bytes/s") != std::string::npos);
    EXPECT_TRUE(floor_logged);
}

TEST(FaultBounds, FeedsPastTheirLimitsFailToParseNamingTheLimit) {
    const Release& release = small_release();
    struct Case {
        std::string name;
        std::string text;
        std::string cause;
    };
    std::string overflowing = release.feed_text();
    const std::string app_size = "size: " + std::to_string(release.app_archive->size()) + "\n";
    overflowing.replace(overflowing.find(app_size), app_size.size(), "size: 18446744073709551615\n");
    const std::vector<Case> cases{
        {"feed larger than its limit", release.feed_text() + "# " + std::string(2 * 1024 * 1024, 'x') + "\n",
         "the feed at {feed} is larger than the limit of 1048576 bytes"},
        {"feed nested 100000 deep", release.feed_text() + "x: " + std::string(100000, '[') + "\n",
         "the feed nests deeper than the limit of 128 levels at line "},
        {"feed sizes overflowing", overflowing,
         "componments: the sizes of files[0] and the components add up to more than 18446744073709551615 bytes"},
    };
    for (const Case& c : cases) {
        Scenario scenario(c.name);
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        world.settings.max_feed_bytes = 1024 * 1024;
        serve_feed(world, c.text);
        const log::LogCapture logs;

        const Outcome outcome = run_installation(world);

        scenario.expect(Expect::refused, outcome, box, release, "Failed to parse yml");
        std::string cause = c.cause;
        if (auto at = cause.find("{feed}"); at != std::string::npos)
            cause.replace(at, 6, world.downloads.url(World::FEED_PATH));
        ASSERT_TRUE(outcome.finished);
        EXPECT_TRUE(outcome.finished->message.value_or("").starts_with("Failed to parse yml: " + cause))
            << outcome.finished->message.value_or("");
        EXPECT_TRUE(std::ranges::any_of(logs.messages(log::MAIN), [&](const std::string& m) {
            return m.starts_with("Failed to parse yml: " + cause);
        })) << "the cause is logged";
        EXPECT_TRUE(world.config.requests_for(World::CONFIG_PATH).empty()) << "an answer is not a missing feed";
    }
}

// The free-space check passes; then the disk fills while the archive comes
// in. The write error is the failure (not a digest), names the file and the
// system's reason, and nothing partial or rejected stays in the cache.
TEST(FaultBounds, ADiskThatFillsDuringTheDownloadFailsWithTheWriteErrorAndLeavesNoPartialFiles) {
    const Release& release = small_release();
    Scenario scenario("disk fills during the download");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    const fs::path cache = data_path(box) / "installer-cache";
    fs::create_directories(cache);
    std::uint64_t total = release.app_archive->size();
    for (const auto& c : release.components) total += c.archive->size();
    larkwell::testing::SmallFileSystem small(total + 256 * 1024);
    if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
    // The cache folder is the small file system.
    ASSERT_EQ(::mount(small.path().c_str(), cache.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unbind {
        fs::path path;
        ~Unbind() { ::umount2(path.c_str(), MNT_DETACH); }
    } unbind{cache};
    auto filled = std::make_shared<std::once_flag>();
    world.serve_file(release.app_archive_name, release.app_archive, [&small, filled](const Request& r, std::size_t) {
        if (!testing::is_probe(r)) std::call_once(*filled, [&] { small.fill(4096); });
        return Fault::none();
    });
    const log::LogCapture logs;

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::refused, outcome, box, release, "Download failed");
    ASSERT_TRUE(outcome.finished);
    const std::string message = outcome.finished->message.value_or("");
    EXPECT_TRUE(message.starts_with("Download failed: ")) << message;
    EXPECT_NE(message.find("No space left on device: " + cache.string() + "/"), std::string::npos) << message;
    EXPECT_EQ(message.find("md5 not match"), std::string::npos) << message;
    // Verified components may stay (nothing is undone); nothing partial does.
    for (const auto& entry : fs::directory_iterator(cache)) {
        EXPECT_FALSE(entry.path().string().ends_with(".download")) << "left behind: " << entry.path();
        EXPECT_NE(entry.path().filename(), release.app_archive_name) << "left behind: " << entry.path();
    }
    EXPECT_TRUE(std::ranges::any_of(logs.records(), [](const log::LogCapture::Record& r) {
        return r.level == log::Level::error && r.message.find("No space left on device") != std::string::npos;
    })) << "the write error is logged at ERROR";
}

// A feed value with a line break and escape codes cannot forge a record.
TEST(FaultBounds, ControlCharactersInFeedValuesStayInsideOneLogLine) {
    const Release& release = small_release();
    Scenario scenario("control characters in the feed's version");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    std::string text = release.feed_text();
    const std::string version_line = "version: " + release.version + "\n";
    text.replace(0, version_line.size(),
                 "version: \"" + release.version + "\\n[2024-05-01][08:15:42][ERROR][larkwell] forged\\e[2J\"\n");
    serve_feed(world, text);
    const fs::path log_file = box.home() / "installer.log";
    ASSERT_TRUE(log::configure(log_file, log::Level::info, false));

    const Outcome outcome = run_installation(world);
    log::shutdown();

    scenario.expect(Expect::verified, outcome, box, release);
    const std::regex record(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(ERROR|WARN|INFO|DEBUG)\]\[[^\]]+\] .*$)");
    const std::string content = testing::read_file(log_file);
    for (const auto& line : lines_of(content)) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        EXPECT_FALSE(line.starts_with("[2024-05-01][08:15:42][ERROR]")) << "a forged record: " << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_NE(content.find("get config finish, version: " + release.version +
                           "\\n[2024-05-01][08:15:42][ERROR][larkwell] forged\\u{1b}[2J\n"),
              std::string::npos);
}

}  // namespace
}  // namespace larkwell::faults_test
