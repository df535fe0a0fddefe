/*
 * Serialises install events into the JSON payloads the page receives, writing state names as text
 * and absent optionals as null.
 */
#include "install/events.h"

#include <cmath>

namespace larkwell::install {

std::string_view install_state_name(InstallState state) {
    switch (state) {
        case InstallState::Parsing: return "Parsing";
        case InstallState::Downloading: return "Downloading";
        case InstallState::Installing: return "Installing";
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer; it
    // falls back to Parsing.
    return "Parsing";
}

nlohmann::ordered_json InstallStatePayload::to_json() const {
    nlohmann::ordered_json j;
    j["state"] = install_state_name(state);
    j["role"] = role ? nlohmann::ordered_json(*role) : nlohmann::ordered_json(nullptr);
    // NaN and infinity are not valid JSON numbers, so they go out as null; e.g. the 0/0 progress
    // produced when the component total is zero.
    j["progress"] = (progress && std::isfinite(*progress)) ? nlohmann::ordered_json(*progress)
                                                           : nlohmann::ordered_json(nullptr);
    j["total_bytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json InstallResult::to_json() const {
    nlohmann::ordered_json j;
    j["error"] = error;
    j["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace larkwell::install
