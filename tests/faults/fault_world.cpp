/*
 * Builds the fault matrix's test world and judges what it leaves behind. Releases are made once
 * per process from seeded bytes, packed with 7zz in a temp folder that lives as long as the
 * process. A World serves one release's feed and archives from three loopback servers, and
 * run_installation drives one install through the install command while a recording sink collects
 * its events. Scenario::expect checks the resulting Outcome and the sandbox's disk against the
 * release, using holds_wrong_bytes to catch installed or registered files that differ. Each
 * Scenario derives its seed from a process-wide base seed and its name, and on destruction adds
 * itself to mutex-guarded figures that a global test environment prints and checks at teardown.
 */
#include "fault_world.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <fstream>

#include <fmt/format.h>

#include "core/log.h"
#include "download/file_name.h"
#include "feed/feed_parser.h"
#include "events/event_json.h"
#include "install/install_command.h"
#include "core/log.h"
#include "report/error_report.h"
#include "system/digest.h"
#include "system/platform.h"

namespace larkwell::faults_test {

namespace {

using testing::write_file;

// The whole file in one read (the shared helper reads byte by byte, too slow
// for archives of 60 MiB).
std::string read_file(const fs::path& path) {
    std::string out;
    // Opening at the end makes tellg report the file's size, so the buffer is sized in one step; a
    // file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return out;
    out.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    // Trims to what was actually read, so a short read never leaves trailing zero bytes.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// splitmix64: fast, good enough for test bytes and seeds.
std::uint64_t mix(std::uint64_t& state) {
    // Advances the caller's state on every call, so repeated calls from one state give a fixed
    // sequence.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Fills whole 8-byte words first, then one mixed value per leftover byte; for size 13 that is one
// word and five single bytes, six mix calls in all.
std::string seeded_bytes(std::uint64_t seed, std::size_t size) {
    std::string out(size, '\0');
    std::uint64_t state = seed;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = mix(state);
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(mix(state));
    return out;
}

void write_tree(const fs::path& top, const std::vector<ReleaseFile>& files) {
    // Each file's relative path is joined below `top`, so nested names such as "bundle/plugin.bin"
    // land in subfolders.
    for (const auto& f : files) write_file(top / f.relative, f.bytes);
}

std::shared_ptr<const std::string> pack(const fs::path& archive, const fs::path& folder, const std::string& type) {
    // Stored, not compressed: the bytes are random anyway and time matters.
    const std::vector<std::string> arguments = {"a",     "-t" + type, "-mx0",           "-bd",
                                                "-bso0", "-bsp0",     archive.string(), folder.string()};
    // Any failure to run 7zz, or a missing or non-zero exit code, aborts the whole process,
    // because no release exists without its archive.
    auto output = sys::run_process("/usr/bin/7zz", arguments);
    if (!output || output->exit_code != std::optional<int>(0)) {
        std::fprintf(stderr, "7zz failed for %s\n", archive.c_str());
        std::abort();
    }
    // The archive is read back into memory and shared, so each server route can hold the same
    // bytes.
    return std::make_shared<const std::string>(read_file(archive));
}

// The workshop where releases are made; lives as long as the process.
const fs::path& workshop() {
    // Every release is built in a subfolder named by its label, so the labels of different
    // releases must differ.
    static TempDir dir;
    return dir.path();
}

// Builds the application bundle and both components on disk, packs each, and records the bytes and
// digests the feed and the checks compare against.
Release make_release(std::string_view label, std::size_t payload_size, std::string_view version = "2.0.0") {
    const fs::path root = workshop() / std::string(label);
    // Another version has other bytes in every file.
    const std::uint64_t salt = version == "2.0.0" ? 0 : 0x100000u;
    Release r;
    r.version = std::string(version);
    r.app_archive_name = fmt::format("Olvenna-{}.zip", version);
    r.app_files = {
        {"Contents/Info.plist",
         fmt::format("<plist><dict><key>CFBundleVersion</key><string>{}</string></dict></plist>", version)},
        {"Contents/MacOS/Olvenna", "#!/bin/sh\necho olvenna\n"},
        {"Contents/Resources/payload.bin", seeded_bytes(0x01u + payload_size + salt, payload_size)},
    };
    write_tree(root / "app" / "Olvenna.app", r.app_files);
    const fs::path app_archive = root / r.app_archive_name;
    r.app_archive = pack(app_archive, root / "app" / "Olvenna.app", "zip");
    // The application archive's digest is the SHA-512 form the feed states next to the "sha512:"
    // key.
    r.app_sha512 = *sys::calc_sha512(app_archive, true);

    // The older release's components carry older versions too, so the
    // registry tells which release it describes.
    const bool newest = version == "2.0.0";
    // The archive and digest stay empty until the loop below packs the folder.
    ReleaseComponent codecs{
        .role = "codecs",
        .version = newest ? "1.2.0" : "1.1.0",
        .archive_name = newest ? "codecs-1.2.0.7z" : "codecs-1.1.0.7z",
        .archive = nullptr,
        .digest = "",
        .files = {{"libcodec.bin", seeded_bytes(7 + salt, 200 * 1024)}, {"version.txt", fmt::format("{}\n", version)}}};
    ReleaseComponent plugins{.role = "plugins",
                             .version = newest ? "3.1.0" : "3.0.0",
                             .archive_name = newest ? "plugins-3.1.0.zip" : "plugins-3.0.0.zip",
                             .archive = nullptr,
                             .digest = "",
                             .files = {{"bundle/plugin.bin", seeded_bytes(11 + salt, 100 * 1024)}}};
    // Codecs are packed as 7z and plugins as zip, so both archive formats take part in each
    // installation.
    for (auto* c : {&codecs, &plugins}) {
        write_tree(root / "components" / c->role, c->files);
        const fs::path archive = root / c->archive_name;
        c->archive = pack(archive, root / "components" / c->role, c->role == "codecs" ? "7z" : "zip");
        // One of each digest kind.
        c->digest = c->role == "codecs" ? *sys::calc_md5(archive, false) : *sys::calc_sha512(archive, true);
    }
    r.components = {std::move(codecs), std::move(plugins)};
    return r;
}

// Hashes the scenario name, so the same name always gives the same value whatever order scenarios
// run in.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

std::uint64_t base_seed() {
    // Computed once per process, so every scenario in a run derives from the same base, and
    // printing it lets a rerun reproduce all of them.
    static const std::uint64_t seed = []() -> std::uint64_t {
        if (const char* text = std::getenv("LARKWELL_FAULT_SEED"); text && *text)
            return std::strtoull(text, nullptr, 0);
        std::random_device device;
        // Two draws from the device, the first shifted into the high half.
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return seed;
}

// The figures of the whole program.
struct Figures {
    // Locked by each Scenario destructor and by the printer at teardown.
    std::mutex mutex;
    int run = 0;
    int passed = 0;
    int wrong = 0;
};

Figures& figures() {
    static Figures f;
    return f;
}

class FiguresPrinter : public ::testing::Environment {
public:
    // Runs once after all tests, so the totals cover the whole program; a non-zero wrong count
    // fails the run even when each test passed.
    void TearDown() override {
        auto& f = figures();
        std::lock_guard lock(f.mutex);
        std::printf("fault matrix: %d scenarios run, %d passed, %d installations accepted wrong bytes\n", f.run,
                    f.passed, f.wrong);
        std::fflush(stdout);
        EXPECT_EQ(f.wrong, 0) << "installations accepted wrong bytes";
    }
};

// Registration happens during static initialisation, before the tests run; googletest then owns
// the environment.
[[maybe_unused]] ::testing::Environment* const FIGURES_PRINTER =
    ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

// Counts the result parts recorded for the running test; a Scenario passes when this count is
// unchanged between its start and end. Outside a test it is 0.
int failures_so_far() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? info->result()->total_part_count() : 0;
}

// Regular files below `top` by relative path.
std::map<std::string, std::string> files_below(const fs::path& top) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A directory error stops the walk quietly, leaving whatever was collected so far.
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // generic_string gives '/' separators, matching the form of ReleaseFile::relative.
        if (it->is_regular_file()) out[fs::relative(it->path(), top).generic_string()] = read_file(it->path());
    }
    return out;
}

// Empty when `top` holds exactly `expected`; else what differs.
std::string compare_tree(const fs::path& top, const std::vector<ReleaseFile>& expected) {
    // Reports the first missing or differing expected file; after all matches are erased, any file
    // left over is reported by its alphabetically first name.
    auto actual = files_below(top);
    for (const auto& f : expected) {
        auto it = actual.find(f.relative);
        if (it == actual.end()) return fmt::format("{} missing in {}", f.relative, top.string());
        if (it->second != f.bytes)
            return fmt::format("{} in {} has other bytes ({} bytes, {} released)", f.relative, top.string(),
                               it->second.size(), f.bytes.size());
        actual.erase(it);
    }
    if (!actual.empty()) return fmt::format("{} not released, in {}", actual.begin()->first, top.string());
    return {};
}

// A state without a "state" key gives an empty name.
std::string state_name(const nlohmann::ordered_json& state) { return state.value("state", std::string()); }

}  // namespace

// ---------------------------------------------------------------- Release

std::string Release::feed_text(const std::map<std::string, std::string>& urls) const {
    auto location = [&](const std::string& role, const std::string& file) {
        auto it = urls.find(role);
        return it == urls.end() ? file : it->second;
    };
    std::string text = fmt::format("version: {}\nfiles:\n  - url: {}\n    sha512: {}\n    size: {}\ncomponments:\n",
                                   version, location("installer", app_archive_name), app_sha512, app_archive->size());
    for (const auto& c : components) {
        text += fmt::format("  - role: {}\n    version: {}\n    url: {}\n    md5: {}\n    size: {}\n", c.role,
                            c.version, location(c.role, c.archive_name), c.digest, c.archive->size());
    }
    return text;
}

const ReleaseComponent& Release::component(std::string_view role) const {
    for (const auto& c : components)
        if (c.role == role) return c;
    // Returns the first component whose role matches; an unknown role throws out_of_range.
    throw std::out_of_range("no component " + std::string(role));
}

const Release& small_release() {
    // Each release function builds its release on first call and then returns the same object for
    // the rest of the process.
    static const Release release = make_release("small", 300 * 1024);
    return release;
}

const Release& older_small_release() {
    static const Release release = make_release("older", 300 * 1024, "1.0.0");
    return release;
}

const Release& big_release() {
    static const Release release = make_release("big", 60 * 1024 * 1024);
    return release;
}

// ---------------------------------------------------------------- The sandbox

fs::path installed_app_path(const Sandbox& box) { return box.installed_app(APP_NAME); }
fs::path old_copy_path(const Sandbox& box) { return box.old_copy(APP_NAME); }
fs::path data_path(const Sandbox& box) { return box.data_dir(APP_NAME); }
// Component folders sit under the data folder in a folder named by the app id.
fs::path components_path(const Sandbox& box) { return data_path(box) / std::string(APP_ID); }
fs::path registry_path(const Sandbox& box) { return data_path(box) / "componments.json"; }

// The sandbox argument is unused; the path comes from the logger's own path rule.
void write_log_file(const Sandbox&) {
    // The error report sends the file the logger has open.
    const fs::path file = sys::log_file_path(std::string(APP_ID) + ".installer", std::string(APP_NAME) + " Installer");
    write_file(file, "[2024-01-01][00:00:00][INFO][larkwell] a log line\n");
    (void)log::configure(file, log::Level::info, false);
}

// ---------------------------------------------------------------- World

World::World(const Release& r, testing::ServerOptions downloads_options)
    : release(r), downloads(downloads_options), settings(build_settings()) {
    // The installer reads its configuration and bug-report settings from two of the world's own
    // servers.
    settings.config_origin = config.base_url();
    settings.bugreport_origin = bugs.base_url();
    // The world's HTTPS servers are signed by the tests' own authority.
    settings.extra_ca_file = testing::test_ca_file().string();
    // The feed URL points at the download server, whose feed uses bare file names resolved next to
    // FEED_PATH under "/release/".
    info = {.name = std::string(APP_NAME),
            .appId = std::string(APP_ID),
            .feedUrl = downloads.url(FEED_PATH),
            .business = "vantrel",
            .product = "olvenna",
            .brand = "olvenna"};

    // Captures the release by reference; the releases from the functions above live for the whole
    // process.
    downloads.route(std::string(FEED_PATH), [&r](const testing::Request&) {
        return testing::Reply::text(200, r.feed_text(), "text/yaml; charset=utf-8");
    });
    // Every release file starts with an empty plan, which serves it without faults until a
    // scenario replaces the route.
    serve_file(r.app_archive_name, r.app_archive, {});
    for (const auto& c : r.components) serve_file(c.archive_name, c.archive, {});

    // Handlers capture this World, so they read its current release and server URLs on each
    // request.
    config.route(std::string(CONFIG_PATH),
                 [this](const testing::Request&) { return testing::Reply::text(200, absolute_feed(), "text/yaml"); });
    // The report configuration points uploads at this same server's UPLOAD_PATH.
    bugs.route(std::string(REPORT_CONFIG_PATH), [this](const testing::Request&) {
        return testing::Reply::text(200, fmt::format(R"({{"version":2,"server_url":"{}"}})", bugs.url(UPLOAD_PATH)),
                                    "application/json");
    });
    bugs.route(std::string(UPLOAD_PATH), [](const testing::Request&) { return testing::Reply::text(200, "ok"); });
}

std::string World::file_path(std::string_view name) { return "/release/" + std::string(name); }

void World::serve_file(std::string_view name, std::shared_ptr<const std::string> bytes, testing::FaultPlan plan) {
    // An empty plan is replaced by one that returns no fault for every request.
    if (!plan) plan = [](const testing::Request&, std::size_t) { return testing::Fault::none(); };
    testing::serve_with_faults(downloads, file_path(name), std::move(bytes), std::move(plan));
}

std::string World::absolute_feed() const {
    // Every location becomes absolute on the download server, unlike the download server's own
    // feed with its bare names.
    std::map<std::string, std::string> urls = {{"installer", downloads.url(file_path(release.app_archive_name))}};
    for (const auto& c : release.components) urls[c.role] = downloads.url(file_path(c.archive_name));
    return release.feed_text(urls);
}

// ---------------------------------------------------------------- Installation

namespace {

class RecordingSink : public events::EventSink {
public:
    // May be called from the installation's tasks, hence the lock; the final result is kept apart,
    // and every other event is stored as its JSON payload.
    bool emit(const events::Event& event) override {
        std::lock_guard lock(mutex_);
        if (const auto* result = std::get_if<events::InstallResult>(&event))
            finished_.push_back(*result);
        else
            states_.push_back(events::payload_json(event));
        return true;
    }
    // Copies the states taken so far; more than one finished event fails the test, and only the
    // first is kept.
    Outcome outcome(bool accepted) const {
        std::lock_guard lock(mutex_);
        Outcome o{.accepted = accepted, .finished = std::nullopt, .states = states_};
        EXPECT_LE(finished_.size(), 1u) << "one install_finished per installation";
        if (!finished_.empty()) o.finished = finished_.front();
        return o;
    }

private:
    mutable std::mutex mutex_;
    std::vector<events::InstallResult> finished_;
    std::vector<nlohmann::ordered_json> states_;
};

}  // namespace

Outcome run_installation(const World& world) {
    RecordingSink sink;
    // The outcome is read as soon as install returns.
    const bool accepted = install::install(world.info, sink, world.settings, {});
    return sink.outcome(accepted);
}

// ---------------------------------------------------------------- Judgement

bool holds_wrong_bytes(const Sandbox& box, const Release& release, std::string* why) {
    // Records the reason when the caller asked for one, and always returns true so each check can
    // return through it.
    auto say = [&](std::string text) {
        if (why) *why = std::move(text);
        return true;
    };
    std::error_code ec;
    // An absent application or registry counts as no wrong bytes; only what exists is checked.
    if (fs::exists(installed_app_path(box), ec)) {
        if (auto diff = compare_tree(installed_app_path(box), release.app_files); !diff.empty())
            return say("installed application: " + diff);
    }
    if (fs::exists(registry_path(box), ec)) {
        nlohmann::json registry;
        try {
            registry = nlohmann::json::parse(read_file(registry_path(box)));
        } catch (const std::exception& e) {
            return say(std::string("registry is not JSON: ") + e.what());
        }
        if (!registry.is_object()) return say("registry is not an object");
        for (const auto& [role, entry] : registry.items()) {
            const ReleaseComponent* released = nullptr;
            for (const auto& c : release.components)
                if (c.role == role) released = &c;
            if (!released) return say("registry names an unreleased component " + role);
            if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
                return say("registry entry without a path: " + role);
            // Compares against the path the registry itself names, so a component registered
            // elsewhere is still checked.
            if (auto diff = compare_tree(entry["path"].get<std::string>(), released->files); !diff.empty())
                return say("registered component " + role + ": " + diff);
        }
    }
    return false;
}

Scenario::Scenario(std::string name)
    : name_(std::move(name)),
      seed_([&] {
          std::uint64_t state = base_seed() ^ fnv1a(name_);
          return mix(state);
      }()),
      random_(seed_),
      failures_at_start_(failures_so_far()),
      trace_(__FILE__, __LINE__,
             fmt::format("scenario {} (seed {}; LARKWELL_FAULT_SEED={} replays)", name_, seed_, base_seed())) {
    // Printed at once and flushed, so the seed appears even if the scenario crashes.
    std::printf("[ scenario ] %s: seed %" PRIu64 " (LARKWELL_FAULT_SEED=%" PRIu64 " replays this run)\n", name_.c_str(),
                seed_, base_seed());
    std::fflush(stdout);
}

Scenario::~Scenario() {
    // The lock orders this update against the figures of other scenarios and the final printout.
    const bool passed = failures_so_far() == failures_at_start_;
    auto& f = figures();
    std::lock_guard lock(f.mutex);
    ++f.run;
    if (passed) ++f.passed;
    if (wrong_bytes_) ++f.wrong;
}

std::uint64_t Scenario::between(std::uint64_t low, std::uint64_t high) {
    // Locked so that fault plans running on server handler threads can draw from the same
    // generator as the test thread.
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
}

void Scenario::expect(Expect expected, const Outcome& outcome, const Sandbox& box, const Release& release,
                      std::string_view message) {
    std::string why;
    // Checked first and recorded on the scenario, so wrong bytes are counted even when a later
    // assertion returns early.
    if (holds_wrong_bytes(box, release, &why)) {
        wrong_bytes_ = true;
        ADD_FAILURE() << "installation accepted wrong bytes: " << why;
    }
    // ASSERT failures here return from expect only, not from the calling test.
    ASSERT_TRUE(outcome.accepted) << "the install command turned the installation away";
    ASSERT_TRUE(outcome.finished.has_value()) << "no install_finished";
    const bool error = outcome.finished->error;
    const std::string text = outcome.finished->message.value_or("");

    // A verified_or_refused run that ended in error falls through to the refusal checks below, so
    // its text must still match `message`.
    if (expected == Expect::verified || (expected == Expect::verified_or_refused && !error)) {
        EXPECT_FALSE(error) << "failed with: " << text;
        if (error) return;
        EXPECT_TRUE(fs::exists(installed_app_path(box))) << "no application installed";
        EXPECT_FALSE(fs::exists(old_copy_path(box))) << "the old copy was not removed";
        ASSERT_TRUE(fs::exists(registry_path(box))) << "no registry";
        const auto registry = nlohmann::json::parse(read_file(registry_path(box)));
        // The registry must name exactly the released components: the count plus each role's
        // presence rules out extra or missing entries.
        ASSERT_EQ(registry.size(), release.components.size()) << registry.dump();
        for (const auto& c : release.components) {
            ASSERT_TRUE(registry.contains(c.role)) << registry.dump();
            const auto& entry = registry[c.role];
            EXPECT_EQ(entry["version"], c.version);
            EXPECT_EQ(entry["size"], c.archive->size());
            EXPECT_EQ(entry["md5"], c.digest);
            EXPECT_EQ(entry["path"], (components_path(box) / c.role).string());
            EXPECT_EQ(compare_tree(components_path(box) / c.role, c.files), "");
        }
        EXPECT_EQ(compare_tree(installed_app_path(box), release.app_files), "");
        ASSERT_FALSE(outcome.states.empty());
        // The last reported state must be Installing the installer, that is, the run reached the
        // final step.
        EXPECT_EQ(state_name(outcome.states.back()), "Installing");
        EXPECT_EQ(outcome.states.back().value("role", std::string()), "installer");
        return;
    }

    EXPECT_TRUE(error) << "expected the failure " << message;
    // The expected text, or that text followed by ": " and the cause.
    if (text != message) {
        // The size check demands a non-empty cause after ": "; for "Download failed", the text
        // "Download failed: " alone is rejected.
        EXPECT_TRUE(text.starts_with(std::string(message) + ": ") && text.size() > message.size() + 2)
            << "failed with \"" << text << "\", expected \"" << message << "\" (and its cause)";
    }
    EXPECT_FALSE(fs::exists(installed_app_path(box))) << "an application was installed";
    // read_file gives an empty string for a missing registry, so the message shows content only
    // when one exists.
    EXPECT_FALSE(fs::exists(registry_path(box))) << "a registry was written: " << read_file(registry_path(box));
    for (const auto& c : release.components)
        EXPECT_FALSE(fs::exists(components_path(box) / c.role)) << c.role << " was installed";
    // A failed installation must leave the old copy in place.
    EXPECT_TRUE(fs::exists(old_copy_path(box))) << "the old copy was removed by a failed installation";
    for (const auto& state : outcome.states)
        EXPECT_FALSE(state_name(state) == "Installing") << "installing began: " << state.dump();
}

std::string serve_archive_paced(World& world, const Release& release) {
    const std::string path = World::file_path(release.app_archive_name);
    // 64 KiB every 4 ms is about 16 MiB per second per connection.
    world.downloads.serve_bytes(
        path, *release.app_archive,
        testing::FileOptions::with(testing::Delivery::paced(64 * 1024, std::chrono::milliseconds(4))));
    return path;
}

fs::path archive_record_path(const Sandbox& box, const World& world, const std::string& archive_path) {
    // The cache keeps the URL's file name as the downloader writes it.
    return data_path(box) / "installer-cache" / "installer" /
           (download::get_file_name(world.downloads.url(archive_path)) + ".download.resume");
}

}  // namespace larkwell::faults_test
