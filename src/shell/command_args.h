// Reading a command's arguments from the call's JSON object.
// Extra keys are ignored. A missing key, a value of another JSON type, or an
// argument value that is not an object gives the argument error
//   invalid args `<key>` for command `<command>`: <reason>
// Thread: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace larkwell::shell {

Result<std::string> text_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace larkwell::shell
