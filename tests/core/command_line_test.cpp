// The flags, from both forms of the process arguments. Where "--feed-url"
// leads is covered with the feed location (tests/feed/feed_location_test.cpp).
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkwell {
namespace {

TEST(CommandLine, AFlagIsAnExactArgumentAfterTheProgramPath) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool help, version, silent, debug;
    };
    // Each case names the expected help, version, silent and debug flags, in that order.
    const Case cases[] = {
        {"none", {"installer"}, false, false, false, false},
        {"empty", {}, false, false, false, false},
        {"all, any order, among the system's own",
         {"installer", "-psn_0_12345", "--debug", "--version", "x", "--silent", "--help"},
         true,
         true,
         true,
         true},
        {"the program slot is not a flag", {"--silent", "--debug"}, false, false, false, true},
        {"case and prefix matter",
         {"installer", "--Silent", "--debug=1", "-debug", "--help "},
         false,
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse_command_line(c.args);
        EXPECT_EQ(line.help, c.help) << c.name;
        EXPECT_EQ(line.version, c.version) << c.name;
        EXPECT_EQ(line.silent, c.silent) << c.name;
        EXPECT_EQ(line.debug, c.debug) << c.name;
        // The arguments are kept verbatim, whatever was matched.
        EXPECT_EQ(line.feed.args, c.args) << c.name << ": the arguments are kept as given for the log";
        EXPECT_FALSE(line.feed.url) << c.name;
    }
}

TEST(CommandLine, MainsParametersReadLikeTheVector) {
    // A null entry inside the count reads as an empty string, and "--feed-url" takes the argument
    // after it.
    const char* argv[] = {"installer", nullptr, "--feed-url", "http://h/f.yml", "--silent"};
    const CommandLine line = parse_command_line(5, argv);
    EXPECT_EQ(line.feed.args, (std::vector<std::string>{"installer", "", "--feed-url", "http://h/f.yml", "--silent"}));
    EXPECT_EQ(line.feed.url, "http://h/f.yml");
    EXPECT_TRUE(line.silent);
    EXPECT_FALSE(line.debug);
}

}  // namespace
}  // namespace larkwell
