// Faults that only a read limit ends: a body that stalls and a feed that
// never answers. The installation's clients wait 30 s (feed) and 90 s
// (components); these scenarios shorten both to one second through the
// settings, once through the downloader and feed fetch alone and once as
// whole installations.
#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/task.h"
#include "download/downloader.h"
#include "feed/feed_parser.h"
#include "fault_world.h"
#include "net/http_client.h"

namespace larkwell::faults_test {
namespace {

using testing::Delivery;
using testing::Fault;
using testing::FileOptions;
using testing::Reply;
using testing::Request;

// The application archive, whose one request per part stalls after
// `stall_at` bytes (until the client gives up); later requests are served.
void serve_archive_stalling_at(World& world, const Release& release, std::uint64_t stall_at) {
    // The fault covers one range, bytes 0 to size-1, so once_per_part has a single part to fault.
    // The tests that use this helper expect three requests: the probe, the stalled request and the
    // resumption.
    const std::uint64_t size = release.app_archive->size();
    world.serve_file(release.app_archive_name, release.app_archive,
                     testing::faults::once_per_part({{0, size - 1}}, size, [stall_at](const Request&, std::size_t) {
                         // The server sends `stall_at` bytes and then keeps the connection open
                         // without sending more, so only the client's read limit can end the
                         // attempt.
                         return Fault::with(FileOptions::with(Delivery::stalled_after(stall_at)));
                     }));
}

// A route that accepts the request and never sends a response.
Reply never_answers(const Request&) {
    // The reply carries a hanging delivery, so its status and headers never reach the client.
    Reply reply;
    reply.delivery = Delivery::hanging();
    return reply;
}

TEST(FaultLimits, AStallInTheMiddleOfABodyEndsAtTheReadLimitAndThePartResumes) {
    const Release& release = small_release();
    Scenario scenario("body stalls mid-way");
    Sandbox box;
    World world(release);
    const std::string& bytes = *release.app_archive;
    // The offset is drawn from the scenario's seed and lies between 1 and size-1. At least one
    // byte arrives before the stall, and at least one is left for the resumption. For example, a
    // 1000-byte archive stalled at 400 resumes with bytes=400-999.
    const std::uint64_t stall_at = scenario.between(1, bytes.size() - 1);
    serve_archive_stalling_at(world, release, stall_at);
    auto client = net::create_http_client(1);
    ASSERT_TRUE(client) << client.error().message;
    TempDir cache;
    download::ByteCounter progress;

    // The downloader is called directly, outside an installation, with a client and a fresh cache
    // folder. The stall must be survived by the downloader's own resumption.
    auto file = download::download_file("installer", world.downloads.url(World::file_path(release.app_archive_name)),
                                        cache.path(), *client, {}, progress);

    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(testing::read_file(file->path) == bytes) << "the resumed file differs from the release";
    // The counter must equal the file's size: the bytes before the stall and the resumed tail each
    // count once, so nothing is counted twice.
    EXPECT_EQ(progress.load(), bytes.size());
    const auto requests = world.downloads.requests_for(World::file_path(release.app_archive_name));
    // The count is exact: a fourth request would mean the resumption restarted from zero or failed
    // again.
    ASSERT_EQ(requests.size(), 3u) << "probe, the stalled request, the resumption";
    // The resumption starts at the first byte the stall withheld and ends at the archive's last
    // byte.
    EXPECT_EQ(requests[2].range(), "bytes=" + std::to_string(stall_at) + "-" + std::to_string(bytes.size() - 1));
}

TEST(FaultLimits, AFeedThatNeverAnswersEndsAtTheReadLimit) {
    const Release& release = small_release();
    // In both cases the feed hangs. In the first case the configuration server answers as the
    // fallback; in the second it hangs as well.
    for (bool fallback_answers : {true, false}) {
        Scenario scenario(fallback_answers ? "feed never answers, fallback answers" : "feed and fallback never answer");
        Sandbox box;
        World world(release);
        world.downloads.route(std::string(World::FEED_PATH), never_answers);
        if (!fallback_answers) world.config.route(std::string(World::CONFIG_PATH), never_answers);
        auto client = net::create_http_client(1);
        ASSERT_TRUE(client) << client.error().message;
        const std::string config_url = world.config.url(World::CONFIG_PATH);

        // The feed fetch is called alone, with the feed URL, the configuration server's URL as the
        // fallback, and the world's settings.
        auto config = feed::parse_yml(*client, world.info.feedUrl, config_url, world.settings);

        // The feed is requested twice in both cases, whether or not the fallback then answers.
        EXPECT_EQ(world.downloads.requests_for(World::FEED_PATH).size(), 2u);
        if (fallback_answers) {
            ASSERT_TRUE(config) << config.error().message;
            EXPECT_EQ(config->version, release.version);
            // The fallback's answer must parse into a whole configuration with three archives and
            // the release's version.
            ASSERT_EQ(config->archive_count(), 3u);
            // The application archive is a typed member of its own (it has no
            // role any more): the one the release published.
            EXPECT_EQ(config->app.size, release.app_archive->size());
        } else {
            ASSERT_FALSE(config);
            // When both sources hang, the failure is this fixed message.
            EXPECT_EQ(config.error().message, "get yml info failure");
        }
    }
}

TEST(FaultLimits, AWholeInstallationWhoseArchiveStallsMidBodyResumesToAVerifiedInstallation) {
    const Release& release = small_release();
    Scenario scenario("installation: archive stalls mid-way");
    Sandbox box;
    World world(release);
    // Only the download read limit is shortened here; the feed answers normally.
    world.settings.download_timeout_secs = 1;
    const std::string& bytes = *release.app_archive;
    const std::uint64_t stall_at = scenario.between(1, bytes.size() - 1);
    serve_archive_stalling_at(world, release, stall_at);

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::verified, outcome, box, release);
    const auto requests = world.downloads.requests_for(World::file_path(release.app_archive_name));
    // This check is at least three, unlike the exact count of the direct download. The third
    // request must still be the resumption from `stall_at`.
    ASSERT_GE(requests.size(), 3u) << "probe, the stalled request, the resumption";
    EXPECT_EQ(requests[2].range(), "bytes=" + std::to_string(stall_at) + "-" + std::to_string(bytes.size() - 1));
}

TEST(FaultLimits, AWholeInstallationWhoseFeedNeverAnswersFallsBackOrFailsToParse) {
    const Release& release = small_release();
    for (bool fallback_answers : {true, false}) {
        Scenario scenario(fallback_answers ? "installation: feed never answers, fallback answers"
                                           : "installation: feed and fallback never answer");
        Sandbox box;
        World world(release);
        // Only the feed read limit is shortened, so each hanging request ends after one second.
        world.settings.feed_timeout_secs = 1;
        world.downloads.route(std::string(World::FEED_PATH), never_answers);
        if (!fallback_answers) world.config.route(std::string(World::CONFIG_PATH), never_answers);

        const Outcome outcome = run_installation(world);

        // The outcome follows the fallback: an installation verified from the configuration
        // server's answer, or a parse failure when it hangs too.
        if (fallback_answers) {
            scenario.expect(Expect::verified, outcome, box, release);
        } else {
            scenario.expect(Expect::refused, outcome, box, release, "Failed to parse yml");
        }
        // As with the feed fetch alone, the feed is requested exactly twice in a whole
        // installation.
        EXPECT_EQ(world.downloads.requests_for(World::FEED_PATH).size(), 2u);
    }
}

}  // namespace
}  // namespace larkwell::faults_test
