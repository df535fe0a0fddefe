// The error report: the installer's log file, gzip-compressed, posted with a
// few identifying fields as one multipart form to the bug-report server.
// Best-effort: the caller ignores the outcome.
//
// Thread: blocks its caller until the upload ended (no time limit).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/settings.h"

namespace larkwell::report {

// The whole file as one gzip member at level 6: no name, no comment, no
// extra field, time 0, operating system 255. Error: the I/O or encoder error.
Result<std::string> compress_file_to_bytes(const std::filesystem::path& path);

// Logs "log path is {}" (quoted) with `log_file` (the file the logger opened,
// log::file_path(); nothing is sent when it is empty) and, when the log file
// exists and can be compressed, posts the form app_id, app_detail_name, app_version, email,
// error_code "9999", os_type "mac", guid, uid "00:00:00:00:00:00" and the file
// part upload1 "<guid>-mac.zip" to `server_url`. Logs "report data sent
// successfully!" for a 2xx answer, "Failed to send form data: {}" with the
// status otherwise; both are success. Error only for a failed request.
Result<> report_error_to_server(const std::string& server_url, const std::filesystem::path& log_file,
                                std::string_view app_id, std::string_view name, std::string_view version,
                                const Settings& settings);

}  // namespace larkwell::report
