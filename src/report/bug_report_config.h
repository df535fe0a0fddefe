// The bug-report server's configuration: where error reports go. Asked for at
// the start of every installation by a background task that stores the answer
// in the install command's report address.
//
// Thread: get_bug_report_config blocks its caller (no time limit, but a stop
// request ends it); the task runs on its own thread and touches only the
// report address, under its lock. Its owner stops and joins it.
#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/settings.h"
#include "core/task.h"

namespace larkwell::report {

// The answer of the configuration request.
struct BugReportConfig {
    std::uint32_t version = 0;
    std::string server_url;
};

// Decodes the JSON body: an object with "version" (an unsigned 32-bit
// integer) and "server_url" (a text); other keys are ignored. A key given
// twice at the top level, a missing key, a value of the wrong kind or
// anything but white space after the object is an error.
Result<BugReportConfig> parse_bug_report_config(std::string_view body);

// application/x-www-form-urlencoded: letters, digits and * - . _ stay, a
// space becomes +, every other byte is %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

// The request URL: settings.bugreport_origin + "/bugreport/BugReport.php?"
// + appIdentifier=<appId>.installer&versionNubmer=<version>&reqType=getconfig.
std::string bug_report_config_url(std::string_view app_id, std::string_view version, const Settings& settings);

// Asks the server (plain client, no time limit). The report server URL, or an
// error: the transport error, or "Failed to get bug report config" for a
// non-2xx status, a version other than 2 or an empty server_url, or the
// decoding error of an invalid body.
Result<std::string> get_bug_report_config(std::string_view app_id, std::string_view version, const Settings& settings,
                                          std::stop_token stop = {});

// The install command's report address: written once by the configuration
// task, read by the command with a non-waiting attempt on the lock.
struct ReportAddress {
    std::mutex mutex;
    std::string url;
};

// Starts the background configuration task. On success it logs "get report
// url: {}", stores the URL under the lock and logs "success get bug report
// config"; failures leave the address empty. Dropping the returned task
// stops the request and joins it; nobody has to wait for its answer.
// `address` is the caller's and must outlive the task: drop (or wait for) the
// task first.
Task<void> start_bug_report_config_task(std::string app_id, std::string version, ReportAddress& address,
                                        Settings settings);

}  // namespace larkwell::report
