/*
 * Turns a typed event into the JSON object that the page and scripts read. payload_json visits the
 * variant and passes the payload to the to_json overload for its type. Each overload writes its
 * fields in a fixed order, and or_null writes null for an absent optional.
 */
#include "events/event_json.h"

#include <cmath>

namespace larkwell::events {

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const InstallStatePayload& payload) {
    nlohmann::ordered_json j;
    j["state"] = install_state_name(payload.state);
    j["role"] = or_null(payload.role);
    // A NaN or infinite progress is written as null as well, because JSON has no literal for those
    // values.
    j["progress"] = (payload.progress && std::isfinite(*payload.progress)) ? nlohmann::ordered_json(*payload.progress)
                                                                           : nlohmann::ordered_json(nullptr);
    j["total_bytes"] = or_null(payload.total_bytes);
    return j;
}

nlohmann::ordered_json to_json(const InstallResult& result) {
    nlohmann::ordered_json j;
    j["error"] = result.error;
    j["message"] = or_null(result.message);
    return j;
}

}  // namespace

nlohmann::ordered_json payload_json(const Event& event) {
    return std::visit([](const auto& payload) { return to_json(payload); }, event);
}

}  // namespace larkwell::events
