// What a screen reader gets from the installer window, for the window tests:
// a session bus of the test's own with the accessibility bus on it (the
// at-spi bus launcher of Debian's at-spi2-core), and the accessibility tree
// of a program on it, read (and its buttons pressed) by accessible_tree.py
// through AT-SPI.
//
// The launcher runs without a display, so it registers the accessibility bus
// on the session bus only and leaves no property on the X display that the
// other window tests share; a program finds it through
// DBUS_SESSION_BUS_ADDRESS (environment()).
// Errors: ready() is false when a part could not be started; tree() is
// nullopt when the program is not on the bus or the script failed.
// Thread: the test's thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer_process.h"

namespace larkwell::testing {

class AccessibilityBus {
public:
    explicit AccessibilityBus(const std::filesystem::path& folder)
        : socket_(folder / "session-bus"), address_("unix:path=" + socket_.string()) {
        std::filesystem::create_directories(folder);
        // Both write to files: the services they start inherit their output,
        // and would hold a pipe of the test open after they ended. Neither
        // has a display, so nothing they start leaves a property on it.
        session_.emplace(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec /usr/bin/dbus-daemon --session --nofork --address='" + address_ +
                                               "' >'" + (folder / "session.log").string() + "' 2>&1"},
            InstallerProcess::EnvChanges{{"DISPLAY", std::nullopt}});
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_) && session_->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(socket_)) return;
        launcher_.emplace(
            "/bin/sh",
            std::vector<std::string>{"-c", std::string("exec ") + LAUNCHER + " --launch-immediately --a11y=1 >'" +
                                               (folder / "launcher.log").string() + "' 2>&1"},
            InstallerProcess::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", address_}, {"DISPLAY", std::nullopt}});
        // A program started before the launcher has its name finds no
        // accessibility bus and never joins it; asking the launcher itself
        // before then would have the session bus start a second one.
        for (int i = 0; i < 500 && launcher_->running() && !registered(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        registered_ = registered();
    }

    ~AccessibilityBus() {
        // The launcher ends the accessibility bus it started when it is asked
        // to stop; killed, it would leave that bus behind.
        if (launcher_ && launcher_->running()) {
            kill(launcher_->pid(), SIGTERM);
            launcher_->wait_exit(std::chrono::seconds(5));
        }
        launcher_.reset();
        session_.reset();
    }

    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    static bool available() {
        return std::filesystem::exists("/usr/bin/dbus-daemon") && std::filesystem::exists("/usr/bin/dbus-send") &&
               std::filesystem::exists(LAUNCHER) && std::filesystem::exists(PYTHON) &&
               std::system((std::string(PYTHON) + " -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")' "
                                                  ">/dev/null 2>&1")
                               .c_str()) == 0;
    }
    bool ready() { return registered_ && launcher_ && launcher_->running(); }

    // What a program started for the bus needs in its environment.
    InstallerProcess::EnvChanges environment() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"NO_AT_BRIDGE", std::nullopt}, {"GTK_A11Y", std::nullopt}};
    }

    // The accessibility tree of the program with process id `pid` (the
    // script's JSON: role, name, states, attributes, value, text, children).
    std::optional<nlohmann::json> tree(pid_t pid) const {
        InstallerProcess script(PYTHON, {ACCESSIBLE_TREE_SCRIPT, "tree", std::to_string(pid)}, environment());
        const auto status = script.wait_exit(std::chrono::seconds(60));
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return last_json_line(script.output());
    }

    // Activates the push button named `name` as a screen reader would.
    bool press(pid_t pid, const std::string& name) const {
        InstallerProcess script(PYTHON, {ACCESSIBLE_TREE_SCRIPT, "press", std::to_string(pid), name}, environment());
        const auto status = script.wait_exit(std::chrono::seconds(60));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

private:
    // Whether the launcher owns its name on the session bus (asked of the
    // bus itself, which starts nothing for the question).
    bool registered() const {
        InstallerProcess ask("/usr/bin/dbus-send",
                             {"--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
                             {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        const auto status = ask.wait_exit(std::chrono::seconds(10));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
               ask.output().find("boolean true") != std::string::npos;
    }

    static constexpr const char* LAUNCHER = "/usr/libexec/at-spi-bus-launcher";
    // Debian's own interpreter: the one with python3-gi, whatever else is
    // first on the PATH.
    static constexpr const char* PYTHON = "/usr/bin/python3";

    static std::optional<nlohmann::json> last_json_line(const std::string& output) {
        std::optional<nlohmann::json> found;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("{"))
                if (auto parsed = nlohmann::json::parse(line, nullptr, false); !parsed.is_discarded())
                    found = std::move(parsed);
        return found;
    }

    std::filesystem::path socket_;
    std::string address_;
    std::optional<InstallerProcess> session_, launcher_;
    bool registered_ = false;
};

// Every node of `tree` for which `match` holds, depth first.
inline std::vector<nlohmann::json> find_nodes(const nlohmann::json& tree,
                                              const std::function<bool(const nlohmann::json&)>& match) {
    std::vector<nlohmann::json> found;
    std::vector<const nlohmann::json*> todo{&tree};
    while (!todo.empty()) {
        const nlohmann::json* node = todo.back();
        todo.pop_back();
        if (match(*node)) found.push_back(*node);
        if (node->contains("children"))
            for (auto it = (*node)["children"].rbegin(); it != (*node)["children"].rend(); ++it) todo.push_back(&*it);
    }
    return found;
}

// All text below `node` (its own and its descendants'), in order.
inline std::string text_of(const nlohmann::json& node) {
    std::string text = node.value("text", "");
    if (node.contains("children"))
        for (const auto& child : node["children"]) text += text_of(child);
    return text;
}

}  // namespace larkwell::testing
