// What an installation tells the page: the two typed events, and the sink
// through which events leave the core.
// Inside the core events stay typed; they become JSON only where they leave
// the process (events/event_json.h, used by the shell's bridge and the silent
// mode). The shell's bridge and the silent mode each implement EventSink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace larkwell::events {

enum class InstallState { Parsing = 1, Downloading = 2, Installing = 3 };

std::string_view install_state_name(InstallState state);

inline constexpr std::string_view INSTALL_STATE_CHANGED = "install_state_changed";
inline constexpr std::string_view INSTALL_FINISHED = "install_finished";

// The payload of "install_state_changed".
struct InstallStatePayload {
    InstallState state;
    std::optional<std::string> role;
    std::optional<double> progress;  // a non-finite value is written as null
    std::optional<std::uint64_t> total_bytes;
};

// The payload of "install_finished".
struct InstallResult {
    bool error = false;
    std::optional<std::string> message;
};

// One event; its name follows from its payload's type.
using Event = std::variant<InstallStatePayload, InstallResult>;

// INSTALL_STATE_CHANGED or INSTALL_FINISHED.
std::string_view event_name(const Event& event);

// A "Downloading" state event: the only kind that may be thinned.
bool is_downloading(const Event& event);

// Where events go. emit() may be called from any thread; an implementation
// delivers the events of one emitting thread in emission order. Returns false
// when the event could not be delivered (callers ignore it).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual bool emit(const Event& event) = 0;

    bool emit_state(const InstallStatePayload& payload) { return emit(Event(payload)); }
    bool emit_finished(const InstallResult& result) { return emit(Event(result)); }
};

}  // namespace larkwell::events
