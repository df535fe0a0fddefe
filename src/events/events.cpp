/*
 * Gives events and install states their wire names. event_name and is_downloading decide only by
 * which payload type the variant holds.
 */
#include "events/events.h"

namespace larkwell::events {

std::string_view install_state_name(InstallState state) {
    switch (state) {
    case InstallState::Parsing: return "Parsing";
    case InstallState::Downloading: return "Downloading";
    case InstallState::Installing: return "Installing";
    }
    // Reached only by a value outside the three enumerators, such as a cast integer, which falls
    // back to the first state's name.
    return "Parsing";
}

std::string_view event_name(const Event& event) {
    return std::holds_alternative<InstallResult>(event) ? INSTALL_FINISHED : INSTALL_STATE_CHANGED;
}

bool is_downloading(const Event& event) {
    const auto* state = std::get_if<InstallStatePayload>(&event);
    return state && state->state == InstallState::Downloading;
}

}  // namespace larkwell::events
