// The installer as a process of its own, for the tests that kill it halfway
// (silent mode, the sandbox's home), and the judgement of what a killed run
// and the runs after it leave on disk.
//
// Thread: the test's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_world.h"

namespace larkwell::faults_test {

#if defined(LARKWELL_INSTALLER_EXE) && defined(LARKWELL_KILL_AT_LIBRARY)
#define LARKWELL_CAN_KILL_INSTALLER 1

// The installer, silent, with the feed on `feed_url`; `kill_at` for the
// preload library (preload/kill_at_change.cpp; empty: not loaded), and the
// file that receives its list of changes (empty: none). Its output goes to
// home/output. Its exit status, or -1 when a signal ended it.
int run_installer(const Sandbox& box, const std::string& feed_url, const std::string& kill_at = {},
                  const fs::path& changes_file = {});
#endif

#ifdef LARKWELL_INSTALLER_EXE
// The installer, silent, with no preload; killed after `limit` (then
// HUNG is returned). Its exit status otherwise, -1 when a signal ended it.
inline constexpr int HUNG = -3;
int run_installer_within(const Sandbox& box, const std::string& feed_url, std::chrono::milliseconds limit);
#endif

// The components folder of the installer process: its product profile's
// application id is the installer's own ("com.olvenna.vantrel"), not the
// in-process runs' APP_ID.
fs::path process_components_path(const Sandbox& box);
// The installer process's log file, named after its bundle id.
fs::path process_log_path(const Sandbox& box);

// A feed location that cannot be reached.
inline constexpr std::string_view UNREACHABLE_FEED = "http://127.0.0.1:1/latest-mac.yml";

// What an installation left behind: hidden staging and previous entries
// beside the bundle and in the components folder, the journal, the
// temporaries of the journal's and the registry's writes.
std::vector<std::string> leftovers(const Sandbox& box);

// Empty when the application, every component and the registry (its
// versions included) are `release`, byte-exact; else what differs.
std::string whole_version(const Sandbox& box, const Release& release);

// Empty when the disk holds one of the two releases whole; else both reasons.
std::string one_whole_version(const Sandbox& box, const Release& older, const Release& newer);

// The installer's output and its log.
std::string output_of(const Sandbox& box);

// A copy of the sandbox's home and system applications folder, put back on
// demand (the state a test starts each case from).
class SandboxSnapshot {
public:
    SandboxSnapshot(const Sandbox& box, const fs::path& where);
    void restore() const;

private:
    const Sandbox& box_;
    fs::path where_;
};

}  // namespace larkwell::faults_test
