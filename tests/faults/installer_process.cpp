/*
 * Runs the installer executable as a child process and judges what a run leaves on disk.
 * run_installer can load a preload library through the environment, which stops the process at a
 * named change; run_installer_within instead polls the child against a deadline. Both run silently
 * and write their output to home/output. After a run, leftovers, whole_version and
 * one_whole_version inspect the sandbox, and output_of gathers the output and logs for failure
 * messages. SandboxSnapshot copies the home and system applications folders so that restore can
 * reset them before each case.
 */
#include "installer_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/env.h"

namespace larkwell::faults_test {

#ifdef LARKWELL_CAN_KILL_INSTALLER
int run_installer(const Sandbox& box, const std::string& feed_url, const std::string& kill_at,
                  const fs::path& changes_file) {
    // The holders are declared outside the if so that, when set, they stay alive until the child
    // has started and exited.
    std::optional<EnvVar> preload;
    std::optional<EnvVar> plan;
    std::optional<EnvVar> changes;
    if (!kill_at.empty()) {
        preload.emplace("LD_PRELOAD", LARKWELL_KILL_AT_LIBRARY);
        plan.emplace("LARKWELL_KILL_AT", kill_at);
        if (!changes_file.empty()) changes.emplace("LARKWELL_CHANGES_FILE", changes_file.string());
    }
    const pid_t child =
        testing::start_process({LARKWELL_INSTALLER_EXE, "--silent", "--feed-url", feed_url}, box.home() / "output");
    // -2 marks a start that failed, keeping it apart from exit statuses and from -1 for a signal.
    if (child <= 0) return -2;
    return testing::wait_for_exit(child);
}
#endif

#ifdef LARKWELL_INSTALLER_EXE
int run_installer_within(const Sandbox& box, const std::string& feed_url, std::chrono::milliseconds limit) {
    const pid_t child =
        testing::start_process({LARKWELL_INSTALLER_EXE, "--silent", "--feed-url", feed_url}, box.home() / "output");
    if (child <= 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop checks the
        // deadline every 10 ms instead of blocking.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -2;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            (void)::waitpid(child, &status, 0);
            return HUNG;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
#endif

fs::path process_components_path(const Sandbox& box) { return data_path(box) / "com.olvenna.vantrel"; }

fs::path process_log_path(const Sandbox& box) {
    return box.home() / ".local" / "state" / "com.olvenna.vantrel.installer" / "Olvenna Installer.log";
}

std::vector<std::string> leftovers(const Sandbox& box) {
    std::vector<std::string> found;
    // The components folder is named after the product profile's application
    // id: every folder of the data folder but the cache is looked into.
    std::vector<fs::path> folders{installed_app_path(box).parent_path(), data_path(box)};
    std::error_code data_ec;
    // The error_code overload turns a missing data folder into an empty scan instead of an
    // exception. Symlinks are skipped so that a planted link is not followed.
    for (const auto& entry : fs::directory_iterator(data_path(box), data_ec))
        if (entry.is_directory() && !entry.is_symlink() && entry.path().filename() != "installer-cache")
            folders.push_back(entry.path());
    for (const fs::path& folder : folders) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            // Matches the hidden names that staging, swapping and interrupted temporary writes
            // leave. The journal itself is checked separately below and reported by its bare name,
            // not by its full path.
            if (name.find(".staging-") != std::string::npos || name.find(".previous-") != std::string::npos ||
                name.starts_with(".installer-journal.json.tmp-") || name.starts_with(".componments.json.tmp-"))
                found.push_back(entry.path().string());
        }
    }
    if (fs::exists(data_path(box) / "installer-journal.json")) found.push_back("installer-journal.json");
    return found;
}

std::string whole_version(const Sandbox& box, const Release& release) {
    std::string why;
    if (!fs::is_directory(installed_app_path(box))) return "no application bundle";
    // holds_wrong_bytes fills `why` with the first mismatch it finds.
    if (holds_wrong_bytes(box, release, &why)) return why;
    nlohmann::json registry;
    try {
        registry = nlohmann::json::parse(testing::read_file(registry_path(box)));
    } catch (const std::exception& e) {
        return std::string("no registry: ") + e.what();
    }
    for (const auto& component : release.components) {
        if (!registry.contains(component.role)) return "the registry does not name " + component.role;
        // A missing "version" reads as an empty string, which counts as a mismatch unless the
        // release's version is empty too.
        if (registry[component.role].value("version", std::string()) != component.version)
            return fmt::format("the registry has {} {}", component.role, registry[component.role].dump());
    }
    return {};
}

std::string one_whole_version(const Sandbox& box, const Release& older, const Release& newer) {
    const std::string as_older = whole_version(box, older);
    const std::string as_newer = whole_version(box, newer);
    // Returns an empty string as soon as either check passes. For example, a disk that is wholly
    // the older release yields "", whatever the newer check reported.
    if (as_older.empty() || as_newer.empty()) return {};
    return fmt::format("neither version is whole: as {}: {}; as {}: {}", older.version, as_older, newer.version,
                       as_newer);
}

std::string output_of(const Sandbox& box) {
    std::string text = testing::read_file(box.home() / "output");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(box.home(), ec))
        if (entry.path().extension() == ".log" && entry.is_regular_file(ec) && !entry.is_symlink(ec))
            text += "\n--- log\n" + testing::read_file(entry.path());
    return text;
}

SandboxSnapshot::SandboxSnapshot(const Sandbox& box, const fs::path& where) : box_(box), where_(where) {
    // The target is emptied first so that files from an earlier snapshot at `where` do not survive
    // into this one. copy_symlinks keeps links as links rather than copying what they point to.
    fs::remove_all(where_);
    fs::create_directories(where_);
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::copy(box_.home(), where_ / "home", options);
    fs::copy(box_.system_apps(), where_ / "system", options);
}

void SandboxSnapshot::restore() const {
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    for (const auto& [live, saved] :
         {std::pair{box_.home(), where_ / "home"}, {box_.system_apps(), where_ / "system"}}) {
        // The live folder is removed before copying back, so that anything a run created there is
        // gone and not merged with the saved state.
        fs::remove_all(live);
        fs::copy(saved, live, options);
    }
}

}  // namespace larkwell::faults_test
