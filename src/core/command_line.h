// The installer's command line, read once by the process entry and handed
// down as values: nothing else reads argv.
//
// Thread: pure functions. Never fails: an argument it does not know is
// ignored (the system may pass its own when it launches an application).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace larkwell {

// What the feed location takes from the command line. Every install command
// works the location out afresh from this, the environment and the disk.
struct FeedFlag {
    // Every argument as given, program first. Only for the "args: {}" line
    // the feed location logs each time it is worked out.
    std::vector<std::string> args;
    // The argument after the first "--feed-url" (exact, case-sensitive; the
    // program path counts in the scan). nullopt when there is no "--feed-url"
    // or nothing follows it; an empty text is a value (it still outranks
    // FEED_URL).
    std::optional<std::string> url;
};

struct CommandLine {
    // Each true when some argument after the program path is exactly it.
    bool help = false;     // "--help"
    bool version = false;  // "--version"
    bool silent = false;   // "--silent"
    bool debug = false;    // "--debug"
    FeedFlag feed;
};

// `args`: the process arguments, program first (may be empty).
CommandLine parse_command_line(std::vector<std::string> args);

// The same from main's parameters; a null entry reads as an empty text.
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace larkwell
