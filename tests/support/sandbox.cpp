/*
 * Builds an isolated user for each installer test inside one TempDir. It puts a stub xdg-open
 * first on PATH, points HOME and the XDG folders into the temporary home, and overrides the
 * executable path and the system applications folder. The destructor drops those overrides and
 * shuts the log down while the folder still exists; the members are destroyed afterwards, with
 * temp_ going last.
 */
#include "support/sandbox.h"

#include <cstdlib>

#include "core/log.h"
#include "system/platform.h"

namespace larkwell::testing {

namespace fs = std::filesystem;

Sandbox::Sandbox(SandboxOptions options) {
    const fs::path bin = temp_.path() / "bin";
    // The stub exits 0, so anything the installer opens through xdg-open succeeds and does
    // nothing.
    write_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The stub folder comes before the inherited PATH; a fixed fallback is used when PATH is
    // unset.
    env_.push_back(std::make_unique<EnvVar>("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")));
    env_.push_back(std::make_unique<EnvVar>("HOME", home().string()));
    env_.push_back(std::make_unique<EnvVar>("XDG_DATA_HOME", (home() / ".local/share").string()));
    env_.push_back(std::make_unique<EnvVar>("XDG_STATE_HOME", (home() / ".local/state").string()));
    env_.push_back(std::make_unique<EnvVar>("XDG_CONFIG_HOME", (home() / ".config").string()));
    // BROWSER=true names the true command, so launching a browser also does nothing.
    env_.push_back(std::make_unique<EnvVar>("BROWSER", "true"));
    fs::create_directories(home());
    fs::create_directories(system_apps());
    if (options.old_copy_of)
        write_file(old_copy(*options.old_copy_of) / "Contents" / "Info.plist", "<plist>1.0.0</plist>");
    // Points the executable at a file inside the bundle's MacOS folder, so files found beside the
    // executable resolve there.
    sys::set_executable_path_for_testing(bundle_macos_dir() / "x");
    sys::set_system_applications_dir_for_testing(system_apps());
}

Sandbox::~Sandbox() {
    sys::set_executable_path_for_testing(std::nullopt);
    sys::set_system_applications_dir_for_testing(std::nullopt);
    log::shutdown();
}

// Dereferences the result, so it requires get_appdata_dir to yield a path for this name.
fs::path Sandbox::data_dir(std::string_view name) const { return *sys::get_appdata_dir(name); }

fs::path Sandbox::installed_app(std::string_view name) const {
    return home() / "Applications" / (std::string(name) + ".app");
}

fs::path Sandbox::old_copy(std::string_view name) const { return system_apps() / (std::string(name) + ".app"); }

}  // namespace larkwell::testing
