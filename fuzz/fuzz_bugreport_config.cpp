// Any bytes as the bug-report server's answer: a decoded config or an
// error, never a crash; a decoded one re-encodes to the same values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/bug_report_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto config = larkwell::report::parse_bug_report_config(body);
    if (!config) return 0;
    nlohmann::json again = {{"version", config->version}, {"server_url", config->server_url}};
    auto round = larkwell::report::parse_bug_report_config(again.dump());
    if (!round || round->version != config->version || round->server_url != config->server_url) __builtin_trap();
    return 0;
}
