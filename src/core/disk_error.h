// The one form of a disk error: "<reason>: <path>", ErrorKind::disk. The
// reason is the system's own words (strerror, std::error_code's message) or
// the caller's; the path names the entry the operation was about.
// Thread: any thread (strerror is called for the calling thread's errno value).
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace larkwell {

Error disk_error(std::string_view reason, const std::filesystem::path& path);
// The reason of an errno value.
Error disk_error(int error_number, const std::filesystem::path& path);
Error disk_error(const std::error_code& ec, const std::filesystem::path& path);

}  // namespace larkwell
