// What an installation tells the page: the product identity it runs for, the
// two event payloads, and the sink through which events leave the core.
// The shell's bridge and the silent mode each implement EventSink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkwell::install {

// The identity of the product to install (the `install` command's arguments).
struct AppInfo {
    std::string name;
    std::string appId;
    std::string feedUrl;
    std::string business;
    std::string product;
    std::string brand;
};

enum class InstallState { Parsing = 1, Downloading = 2, Installing = 3 };

std::string_view install_state_name(InstallState state);

inline constexpr std::string_view INSTALL_STATE_CHANGED = "install_state_changed";
inline constexpr std::string_view INSTALL_FINISHED = "install_finished";

struct InstallStatePayload {
    InstallState state;
    std::optional<std::string> role;
    std::optional<double> progress;         // a non-finite value is written as null
    std::optional<std::uint64_t> total_bytes;

    // {"state":…,"role":…,"progress":…,"total_bytes":…} in that order.
    nlohmann::ordered_json to_json() const;
};

struct InstallResult {
    bool error = false;
    std::optional<std::string> message;

    // {"error":…,"message":…} in that order.
    nlohmann::ordered_json to_json() const;
};

// Where events go. emit() may be called from any thread; an implementation
// delivers the events of one emitting thread in emission order. Returns false
// when the event could not be delivered (callers ignore it).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual bool emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    bool emit_state(const InstallStatePayload& payload) {
        return emit(INSTALL_STATE_CHANGED, payload.to_json());
    }
    bool emit_finished(const InstallResult& result) { return emit(INSTALL_FINISHED, result.to_json()); }
};

}  // namespace larkwell::install
