// The process's command-line arguments, program path first, recorded once by
// main() so that the feed location and the start-up options can read them.
// Thread: set once before any other thread starts; read from anywhere.
#pragma once

#include <string>
#include <vector>

namespace larkwell {

void set_process_args(std::vector<std::string> args);
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

// True when some argument is exactly "--debug" (the program path counts too).
bool has_debug_flag(const std::vector<std::string>& args);

}  // namespace larkwell
