/*
 * Reads one string argument from a command's JSON arguments, turning every way it can fail into
 * one formatted argument error through a local helper.
 */
#include "shell/command_args.h"

#include <fmt/format.h>

namespace larkwell::shell {

namespace {

std::unexpected<Error> arg_error(std::string_view key, std::string_view command, std::string_view reason) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

}  // namespace

Result<std::string> text_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    if (!args.is_object()) return arg_error(key, command, "arguments are not an object");
    const auto it = args.find(key);
    if (it == args.end()) return arg_error(key, command, "missing key");
    // The reason names the JSON type found: a number, for example, gives "expected a string, found
    // number".
    if (!it->is_string()) return arg_error(key, command, fmt::format("expected a string, found {}", it->type_name()));
    return it->get<std::string>();
}

}  // namespace larkwell::shell
