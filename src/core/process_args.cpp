/*
 * Keeps the process arguments in one function-local static vector that each set_process_args call
 * replaces whole; process_args hands out a reference to that same vector.
 */
#include "core/process_args.h"

#include <algorithm>

namespace larkwell {

namespace {
std::vector<std::string>& storage() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

void set_process_args(std::vector<std::string> args) { storage() = std::move(args); }

void set_process_args(int argc, char** argv) {
    std::vector<std::string> args;
    // A null argv entry is stored as an empty string, so the count stays argc.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    set_process_args(std::move(args));
}

const std::vector<std::string>& process_args() { return storage(); }

bool has_debug_flag(const std::vector<std::string>& args) {
    // Only an element equal to "--debug" counts.
    return std::ranges::find(args, std::string("--debug")) != args.end();
}

}  // namespace larkwell
