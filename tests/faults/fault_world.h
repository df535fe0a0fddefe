// The fault matrix's world: a release (application archive and two
// components, made with 7-Zip from seeded bytes), a sandboxed home, the three
// loopback servers of an installation (downloads with the feed, the
// configuration server with its copy of the feed, the bug-report server), one
// whole installation through the install command, and the judgement of what
// it left on disk.
//
// A Scenario prints its seed when it starts (LARKWELL_FAULT_SEED replays a
// run) and adds itself to the figures printed when the program ends:
// scenarios run, passed, and installations that accepted wrong bytes.
//
// Thread: everything here runs on the test's thread, except the servers'
// handlers (their own threads) and the installation's tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "events/events.h"
#include "install/app_info.h"
#include "support/env.h"
#include "support/fault_routes.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/sandbox.h"

namespace larkwell::faults_test {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::HttpServer;
using testing::Sandbox;
using testing::TempDir;

// One file inside the application bundle or a component folder.
struct ReleaseFile {
    std::string relative;  // below the bundle or component folder, '/' separated
    std::string bytes;
};

struct ReleaseComponent {
    std::string role;
    std::string version;
    std::string archive_name;
    std::shared_ptr<const std::string> archive;
    std::string digest;  // MD5 hex or SHA-512 Base64, as the feed states it
    std::vector<ReleaseFile> files;
};

struct Release {
    std::string version;
    std::string app_archive_name;
    std::shared_ptr<const std::string> app_archive;
    std::string app_sha512;
    std::vector<ReleaseFile> app_files;  // below "Olvenna.app"
    std::vector<ReleaseComponent> components;

    // The feed document. `urls` gives the location of a role ("installer"
    // for the application archive); every other location is the bare file
    // name (relative to the feed).
    std::string feed_text(const std::map<std::string, std::string>& urls = {}) const;
    const ReleaseComponent& component(std::string_view role) const;
};

inline constexpr std::string_view APP_NAME = "Olvenna";
inline constexpr std::string_view APP_ID = "com.olvenna.desktop";

// Built once per process. The big one's archive is above 50 MiB, so the
// downloader fetches it in several parts.
const Release& small_release();
const Release& big_release();
// The small release as version 1.0.0: the same names, other bytes in every file.
const Release& older_small_release();

// The faults' sandbox: the shared one with an old copy of the application in
// the system folder, for the installation to replace.
inline const testing::SandboxOptions WITH_OLD_COPY{.old_copy_of = std::string(APP_NAME)};

// Where the installation puts the release in `box`.
fs::path installed_app_path(const Sandbox& box);  // home/Applications/Olvenna.app
fs::path old_copy_path(const Sandbox& box);       // the system folder's Olvenna.app
fs::path data_path(const Sandbox& box);           // <app data>/Olvenna
fs::path components_path(const Sandbox& box);     // data_path/<app id>
fs::path registry_path(const Sandbox& box);       // data_path/componments.json
// Writes the installer's log file so an error report has something to send.
void write_log_file(const Sandbox& box);

// The three servers of one installation, serving `release` correctly until a
// scenario changes a route.
class World {
public:
    explicit World(const Release& release, testing::ServerOptions downloads_options = {});

    static constexpr std::string_view FEED_PATH = "/release/latest-mac.yml";
    static constexpr std::string_view CONFIG_PATH = "/config/mac/vantrel/olvenna/olvenna/latest-mac.yml";
    static constexpr std::string_view REPORT_CONFIG_PATH = "/bugreport/BugReport.php";
    static constexpr std::string_view UPLOAD_PATH = "/upload";

    // "/release/<name>"
    static std::string file_path(std::string_view name);
    // Serves a release file (the archive or a component) with a fault plan.
    void serve_file(std::string_view name, std::shared_ptr<const std::string> bytes, testing::FaultPlan plan);
    // The configuration server's feed: every location absolute, on the download server.
    std::string absolute_feed() const;

    const Release& release;
    HttpServer downloads;
    HttpServer config;
    HttpServer bugs;
    Settings settings;
    install::AppInfo info;
};

// What the installation told the page.
struct Outcome {
    bool accepted = false;  // the install command ran (not turned away)
    std::optional<events::InstallResult> finished;
    std::vector<nlohmann::ordered_json> states;
};

// One whole installation through the install command.
Outcome run_installation(const World& world);

enum class Expect {
    verified,             // success, every byte as released
    refused,              // the given error text; nothing installed
    verified_or_refused,  // either of the two (random faults)
};

// One scenario: its seed, its randomness and its verdict.
class Scenario {
public:
    explicit Scenario(std::string name);
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    std::uint64_t seed() const { return seed_; }
    // Uniform in [low, high].
    std::uint64_t between(std::uint64_t low, std::uint64_t high);

    // Judges the outcome and the disk; `message` is the expected error text,
    // which may be followed by ": " and its cause ("Download failed: codecs: ...").
    void expect(Expect expected, const Outcome& outcome, const Sandbox& box, const Release& release,
                std::string_view message = {});

private:
    std::string name_;
    std::uint64_t seed_;
    std::mutex mutex_;
    std::mt19937_64 random_;
    int failures_at_start_;
    bool wrong_bytes_ = false;
    ::testing::ScopedTrace trace_;
};

// Whether the disk holds an installed application or a registered component
// whose files are not the release's; `why` says which.
bool holds_wrong_bytes(const Sandbox& box, const Release& release, std::string* why);

// For the tests that stop or kill an installer process halfway: serves the
// application archive at about 16 MiB/s per connection (its download takes
// seconds) and returns its server path.
std::string serve_archive_paced(World& world, const Release& release);
// The resume record the installer keeps in `box` for the archive at `archive_path`.
fs::path archive_record_path(const Sandbox& box, const World& world, const std::string& archive_path);

}  // namespace larkwell::faults_test
