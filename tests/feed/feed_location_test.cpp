/*
 * Checks how the feed location is chosen: the --feed-url option outranks FEED_URL, which outranks
 * a latest-mac.yml in an application folder beside the installer bundle. A location ending in a
 * slash is completed with that file name. FakeBundle points the executable path into a temporary
 * folder so each case can add or leave out the local feed. Further tests cover the info log of
 * each source looked at, fresh reads of the environment and the disk on every call, the online
 * check and the configuration-server URL.
 */
#include "feed/feed_location.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/env.h"
#include "support/paths.h"
#include "system/platform.h"

namespace larkwell::feed {
namespace {

using larkwell::testing::EnvVar;
using larkwell::testing::TempDir;

// An installer bundle inside a temporary folder: the folder that holds the
// bundle is where the local feed "application/latest-mac.yml" is looked for.
class FakeBundle {
public:
    // The executable sits inside a bundle in dir_, so the folder holding the bundle is dir_ itself
    // and the local feed is looked for under dir_/application.
    FakeBundle() {
        const auto exe = dir_.path() / "Olvenna Installer.app" / "Contents" / "MacOS" / "Olvenna Installer";
        sys::set_executable_path_for_testing(exe);
    }
    // Clearing the override lets later tests see the real executable path. Copies are deleted
    // because each copy's destructor would clear the one shared override. dir_ is destroyed after
    // this body runs, so the override is gone before its folder is.
    ~FakeBundle() { sys::set_executable_path_for_testing(std::nullopt); }
    FakeBundle(const FakeBundle&) = delete;
    FakeBundle& operator=(const FakeBundle&) = delete;

    std::string local_feed() const { return (dir_.path() / "application" / "latest-mac.yml").string(); }
    // Only the file's presence matters to the lookup, so one line of content is enough.
    void add_local_feed() const { larkwell::testing::write_file(local_feed(), "version: 1\n"); }

private:
    TempDir dir_;
};

// This path lies outside the fake bundle, because the local feed is found from the overridden
// executable path, not from the first argument.
const std::string PROGRAM = "/Volumes/Setup/Olvenna Installer.app/Contents/MacOS/Olvenna Installer";

// The whole chain from the process arguments: parsed once as the entry point
// does, then the location worked out as an install command does.
std::optional<std::string> feed_url_for(std::vector<std::string> args) {
    return get_feed_url_from_env(parse_command_line(std::move(args)).feed);
}

TEST(FeedLocation, ChoosesTheStrongestSourceAndCompletesAFolderLocation) {
    struct Case {
        std::string name;
        std::optional<std::string> feed_url_env;
        std::vector<std::string> args;
        bool local_feed;
        std::optional<std::string> expected;  // "<local>" stands for the local feed path
    };
    // A location ending in a slash gets latest-mac.yml appended. The first --feed-url wins, and a
    // trailing one with no value is ignored. An empty option value or an empty FEED_URL falls
    // through to the local feed. The value after the flag is taken even if it is the flag itself,
    // and the scan starts at the first element. Arguments that are not UTF-8 are skipped, and a
    // FEED_URL that is not UTF-8 counts as unset.
    const std::vector<Case> cases{
        {"nothing set", std::nullopt, {PROGRAM}, false, std::nullopt},
        {"FEED_URL folder",
         "https://cdn.example.com/feeds/",
         {PROGRAM},
         false,
         "https://cdn.example.com/feeds/latest-mac.yml"},
        {"FEED_URL file path", "/tmp/latest-mac.yml", {PROGRAM}, true, "/tmp/latest-mac.yml"},
        {"option beats FEED_URL",
         "https://env.example.com/a.yml",
         {PROGRAM, "--feed-url", "https://x.example/f.yml"},
         false,
         "https://x.example/f.yml"},
        {"first option wins", std::nullopt, {PROGRAM, "--feed-url", "first", "--feed-url", "second"}, false, "first"},
        {"option folder", std::nullopt, {PROGRAM, "--feed-url", "http://h/dir/"}, false, "http://h/dir/latest-mac.yml"},
        {"option last, no local feed", std::nullopt, {PROGRAM, "--feed-url"}, false, std::nullopt},
        {"option last keeps FEED_URL",
         "https://env.example.com/a.yml",
         {PROGRAM, "--debug", "--feed-url"},
         false,
         "https://env.example.com/a.yml"},
        {"option last, local feed", std::nullopt, {PROGRAM, "--feed-url"}, true, "<local>"},
        {"option is case-sensitive", std::nullopt, {PROGRAM, "--FEED-URL", "x"}, false, std::nullopt},
        {"empty FEED_URL falls to the local feed", "", {PROGRAM}, true, "<local>"},
        {"empty FEED_URL, no local feed", "", {PROGRAM}, false, std::nullopt},
        {"local feed only", std::nullopt, {PROGRAM}, true, "<local>"},
        {"empty option value falls to the local feed", std::nullopt, {PROGRAM, "--feed-url", ""}, true, "<local>"},
        {"option value equal to the flag",
         std::nullopt,
         {PROGRAM, "--feed-url", "--feed-url", "x"},
         false,
         "--feed-url"},
        {"program path counts in the scan",
         std::nullopt,
         {"--feed-url", "from-program-slot"},
         false,
         "from-program-slot"},
        {"an argument that is not UTF-8 is scanned past",
         std::nullopt,
         {PROGRAM, "\xff\xfe", "--feed-url", "x"},
         false,
         "x"},
        {"invalid UTF-8 in FEED_URL is not set", std::string("http://h/\xff\xfe.yml"), {PROGRAM}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a new bundle and FEED_URL, so none inherits another's local feed. The
        // placeholder becomes the path in this case's folder.
        const FakeBundle bundle;
        if (c.local_feed) bundle.add_local_feed();
        const EnvVar env("FEED_URL", c.feed_url_env);
        std::optional<std::string> expected = c.expected;
        if (expected == "<local>") expected = bundle.local_feed();
        EXPECT_EQ(feed_url_for(c.args), expected) << c.name;
    }
}

TEST(FeedLocation, LogsEachSourceItLooksAt) {
    const FakeBundle bundle;
    const EnvVar env("FEED_URL", "");
    const log::LogCapture capture;
    // The three sources are logged in order. The arguments appear as quoted strings with inner
    // quotes and backslashes escaped, and the empty FEED_URL still gets its line.
    EXPECT_EQ(feed_url_for({PROGRAM, "say \"hi\"", "back\\slash"}), std::nullopt);
    EXPECT_EQ(
        capture.messages(log::MAIN),
        (std::vector<std::string>{
            "get feed url from env: ",
            R"(args: ["/Volumes/Setup/Olvenna Installer.app/Contents/MacOS/Olvenna Installer", "say \"hi\"", "back\\slash"])",
            "check local yml path: " + bundle.local_feed() + ", exist false",
        }));
    for (const auto& record : capture.records()) EXPECT_EQ(record.level, log::Level::info);
}

TEST(FeedLocation, ReportsAPresentLocalFeedAndSkipsTheCheckWhenAnotherSourceGaveOne) {
    const FakeBundle bundle;
    bundle.add_local_feed();
    const EnvVar env("FEED_URL", std::nullopt);
    {
        // With FEED_URL unset, unlike set-but-empty above, no env line is logged at all.
        const log::LogCapture capture;
        EXPECT_EQ(feed_url_for({PROGRAM}), bundle.local_feed());
        EXPECT_TRUE(capture.contains("check local yml path: " + bundle.local_feed() + ", exist true"));
        EXPECT_FALSE(capture.contains("get feed url from env: "));
    }
    {
        // Once the option supplies a location, the existing local feed is not checked.
        const log::LogCapture capture;
        EXPECT_EQ(feed_url_for({PROGRAM, "--feed-url", "https://x/f.yml"}), "https://x/f.yml");
        for (const auto& message : capture.messages()) EXPECT_FALSE(message.starts_with("check local yml path"));
    }
}

TEST(FeedLocation, AFolderAtTheLocalFeedPathCountsAsPresent) {
    const FakeBundle bundle;
    // The lookup only asks whether the path exists, so a folder there is returned as the local
    // feed.
    std::filesystem::create_directories(bundle.local_feed());
    const EnvVar env("FEED_URL", std::nullopt);
    EXPECT_EQ(feed_url_for({PROGRAM}), bundle.local_feed());
}

// The command line is read once, the rest on every call: a FEED_URL set, or a
// local feed put beside the installer, between two installations counts.
TEST(FeedLocation, ReadsTheEnvironmentAndTheDiskAfreshForTheSameCommandLine) {
    const FakeBundle bundle;
    const FeedFlag flag = parse_command_line({PROGRAM, "--debug"}).feed;
    {
        const EnvVar env("FEED_URL", std::nullopt);
        // The flag parsed once is reused: at first nothing is found, then the local feed written
        // after the parse is found on the next call.
        EXPECT_EQ(get_feed_url_from_env(flag), std::nullopt);
        bundle.add_local_feed();
        EXPECT_EQ(get_feed_url_from_env(flag), bundle.local_feed());
    }
    const EnvVar env("FEED_URL", "https://env.example.com/a.yml");
    const log::LogCapture capture;
    // A FEED_URL set later outranks the local feed that is still present, and the logged arguments
    // come from the flag parsed earlier.
    EXPECT_EQ(get_feed_url_from_env(flag), "https://env.example.com/a.yml");
    EXPECT_TRUE(capture.contains("args: [\"" + PROGRAM + "\", \"--debug\"]"));

    const FeedFlag given = parse_command_line({PROGRAM, "--feed-url", ""}).feed;
    // An empty value is still recorded as given and outranks the FEED_URL set above, so the lookup
    // goes on to the local feed.
    EXPECT_EQ(given.url, "");
    EXPECT_EQ(get_feed_url_from_env(given), bundle.local_feed()) << "an empty --feed-url still outranks FEED_URL";
}

TEST(FeedLocation, OnlineModeNeedsALowerCaseHttpPrefix) {
    struct Case {
        std::string location;
        bool online;
    };
    const std::vector<Case> cases{
        {"https://cdn.example.com/latest-mac.yml", true},
        {"http://h/f.yml", true},
        {"http", true},
        {"httpdocs/latest-mac.yml", true},
        {"htt", false},
        {"", false},
        {"HTTP://h/f.yml", false},
        {"Https://h/f.yml", false},
        {"/tmp/latest-mac.yml", false},
        {"latest-mac.yml", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_online_feed(c.location), c.online) << c.location;
}

TEST(FeedLocation, ConfigServerUrlInsertsTheIdentityAsItIs) {
    Settings settings;
    settings.config_origin = "https://config.example.com";
    // The parts go between "/config/mac/" and "/latest-mac.yml" without escaping: a space stays, a
    // slash adds a path level, and an empty part leaves a double slash.
    EXPECT_EQ(config_server_url(settings, "video", "olvenna", "vantrel"),
              "https://config.example.com/config/mac/video/olvenna/vantrel/latest-mac.yml");
    EXPECT_EQ(config_server_url(settings, "a b", "x/y", ""),
              "https://config.example.com/config/mac/a b/x/y//latest-mac.yml");
}

}  // namespace
}  // namespace larkwell::feed
