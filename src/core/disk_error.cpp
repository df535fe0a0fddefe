/*
 * Every overload yields "<reason>: <path>" with ErrorKind::disk. The errno and error_code forms
 * only turn their code into text and pass it to the string form.
 */
#include "core/disk_error.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace larkwell {

Error disk_error(std::string_view reason, const std::filesystem::path& path) {
    return Error(ErrorKind::disk, fmt::format("{}: {}", reason, path.string()));
}

Error disk_error(int error_number, const std::filesystem::path& path) {
    return disk_error(std::string_view(std::strerror(error_number)), path);
}

Error disk_error(const std::error_code& ec, const std::filesystem::path& path) {
    // The temporary returned by message() lives until this call returns.
    return disk_error(std::string_view(ec.message()), path);
}

}  // namespace larkwell
