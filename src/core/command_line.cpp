/*
 * Turns the process arguments into a CommandLine. The four flags are exact matches searched only
 * after the program path, while "--feed-url" is found anywhere, program included, and its next
 * argument is copied out. Only then is the list itself moved into the result.
 */
#include "core/command_line.h"

#include <algorithm>
#include <string_view>

namespace larkwell {

CommandLine parse_command_line(std::vector<std::string> args) {
    // With an empty list this is begin(), which equals end(), so every flag stays false.
    const auto after_program = args.begin() + (args.empty() ? 0 : 1);
    const auto has_flag = [&](std::string_view flag) {
        return std::find(after_program, args.end(), flag) != args.end();
    };

    CommandLine line{.help = has_flag("--help"),
                     .version = has_flag("--version"),
                     .silent = has_flag("--silent"),
                     .debug = has_flag("--debug"),
                     .feed = {}};
    // Only the first "--feed-url" is looked at, even when nothing follows it.
    if (const auto flag = std::ranges::find(args, std::string_view("--feed-url")); flag != args.end()) {
        if (const auto next = std::next(flag); next != args.end()) line.feed.url = *next;
    }
    // Moved last, since `flag` and `next` point into `args`.
    line.feed.args = std::move(args);
    return line;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return parse_command_line(std::move(args));
}

}  // namespace larkwell
