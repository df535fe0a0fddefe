// A sandboxed user for the installer, one per test: HOME and the XDG folders
// inside one temporary folder, BROWSER=true and a stub "xdg-open" first on
// PATH (opening the installed application does nothing), the network
// environment cleared (NetworkEnv), the system applications folder and the
// executable path overridden so that the bundled "7z" is found beside it.
// Destruction drops the overrides and the log's outputs (a log file a test
// configured lives inside) before the folder goes.
//
//   Sandbox box;                                       // an empty system folder
//   Sandbox with_old({.old_copy_of = "Olvenna"});      // an old Olvenna.app in it
//
// Thread: made and destroyed on the test's thread; the environment and the
// overrides are process-wide, so one sandbox at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"
#include "support/paths.h"

namespace larkwell::testing {

struct SandboxOptions {
    // An old copy of the application of this name in the system applications
    // folder ("<name>.app/Contents/Info.plist", version 1.0.0), for an
    // installation to replace.
    std::optional<std::string> old_copy_of;
};

class Sandbox {
public:
    explicit Sandbox(SandboxOptions options = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::filesystem::path root() const { return temp_.path(); }
    std::filesystem::path home() const { return temp_.path() / "home"; }
    std::filesystem::path system_apps() const { return temp_.path() / "SystemApplications"; }
    // A scratch path outside the user's folders: root/work/<name>.
    std::filesystem::path work(const std::string& name) const { return temp_.path() / "work" / name; }
    // <app data>/<name>, as the installer finds it.
    std::filesystem::path data_dir(std::string_view name) const;
    // home/Applications/<name>.app, where the installer puts the application.
    std::filesystem::path installed_app(std::string_view name) const;
    // <system applications>/<name>.app, the old copy an installation replaces.
    std::filesystem::path old_copy(std::string_view name) const;

private:
    TempDir temp_;
    NetworkEnv network_;
    std::vector<std::unique_ptr<EnvVar>> env_;
};

}  // namespace larkwell::testing
