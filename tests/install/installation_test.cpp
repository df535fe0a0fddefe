// Whole installations in-process against the loopback server, in a sandboxed
// home: the install command, the run, every component kind, the registry,
// events, log lines, and the failure paths.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "feed/feed_signature.h"
#include "feed/feed_signing.h"
#include "install/install_command.h"
#include "install/install_lock.h"
#include "install/layout.h"
#include "install/run_install.h"
#include "report/multipart_form.h"
#include "sandbox.h"
#include "swap/journal.h"
#include "support/http_server.h"

namespace larkwell::install {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::EnvVar;
using larkwell::testing::HttpServer;
using larkwell::testing::read_file;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::write_file;
using test::RecordingSink;
using test::Sandbox;

// Must match the business, product and brand of app_info(), since the run derives the
// configuration-server path from them.
const std::string CONFIG_PATH = "/config/mac/video/vantrel/olvenna/latest-mac.yml";

// One component line of a feed; `md5` holds whatever digest text the feed should carry, either hex
// MD5 or base64 SHA-512.
struct Entry {
    std::string role, file, md5;
    std::uint64_t size;
};

// A small release: the application archive and two components (zip and 7z).
struct Release {
    fs::path dir;
    fs::path app, node_modules, codecs;

    // Builds three archives from small source trees: a zip holding Olvenna.app, a zip holding
    // node_modules.asar_tmp and a 7z holding the codecs folder.
    explicit Release(const Sandbox& box, const fs::path& where) : dir(where) {
        const fs::path src = box.work("release-src");
        write_file(src / "app" / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna", "#!/bin/sh\necho hi\n");
        write_file(src / "nm" / "node_modules.asar_tmp", "asar bytes");
        write_file(src / "codecs" / "codecs" / "VERSION", "demo codec 2.1.0");
        app = dir / "Olvenna-1.0.0.zip";
        node_modules = dir / "node_modules-1.0.0.zip";
        codecs = dir / "codecs-2.1.0.7z";
        test::make_archive(app, {src / "app" / "Olvenna.app"}, "zip");
        test::make_archive(node_modules, {src / "nm" / "node_modules.asar_tmp"}, "zip");
        test::make_archive(codecs, {src / "codecs" / "codecs"}, "7z");
    }
    // Sizes are read from disk on each call, so they follow archives that a test rewrites after
    // construction.
    std::uint64_t size(const fs::path& f) const { return fs::file_size(f); }
    // node_modules carries a hex MD5 and codecs a base64 SHA-512, both in the md5 field, so a full
    // run exercises both digest forms.
    std::vector<Entry> components() const {
        return {{"node_modules", "node_modules-1.0.0.zip", test::md5_hex(node_modules), size(node_modules)},
                {"codecs", "codecs-2.1.0.7z", test::sha512_base64(codecs), size(codecs)}};
    }
    // The feed; `url_prefix` goes before each file name ("" = relative).
    std::string feed(const std::vector<Entry>& entries, const std::string& url_prefix = "") const {
        // The application entry's SHA-512 and size are computed when the feed text is built. A
        // test that rewrites the archive first therefore still gets a matching entry.
        std::string text = "version: 1.0.0\nfiles:\n  - url: " + url_prefix +
                           "Olvenna-1.0.0.zip\n    sha512: " + test::sha512_base64(app) +
                           "\n    size: " + std::to_string(size(app)) + "\ncomponments:\n";
        for (const auto& e : entries) {
            // Role and digest are quoted in the YAML, so an empty role or one like ".." stays a
            // string.
            text += "  - role: \"" + e.role + "\"\n    version: 1.0.0\n    url: " + url_prefix + e.file +
                    "\n    md5: \"" + e.md5 + "\"\n    size: " + std::to_string(e.size) + "\n";
        }
        return text;
    }
};

// Per-test fixture: a sandbox home, and a loopback server that serves the release folder and acts
// as both the configuration and bug-report origin.
struct Harness {
    Sandbox box;
    HttpServer server;
    Settings settings = build_settings();
    Release release{box, box.work("release")};

    Harness() {
        settings.config_origin = server.base_url();
        settings.bugreport_origin = server.base_url();
        server.serve_dir("/release", release.dir);
        // The bug-report endpoint fails by default; only the log-upload test replaces it with a
        // working one.
        server.route("/bugreport/BugReport.php", [](const Request&) { return Reply::text(500, "down"); });
    }
    // The feed text is captured by value, so later changes to the caller's string do not reach the
    // server.
    void publish(const std::string& feed_text) {
        server.route("/release/latest-mac.yml", [feed_text](const Request&) { return Reply::text(200, feed_text); });
    }
    AppInfo app_info() const {
        return {.name = "Olvenna",
                .appId = "com.olvenna.vantrel",
                .feedUrl = server.url("/release/latest-mac.yml"),
                .business = "video",
                .product = "vantrel",
                .brand = "olvenna"};
    }
    // The product's data folder; components live in its subfolder named after appId.
    fs::path data() const { return box.data_dir("Olvenna"); }
    fs::path components() const { return data() / "com.olvenna.vantrel"; }
};

// The feed gives node_modules a wrong MD5 while the configuration server serves the correct feed,
// so this run also goes through the digest replacement.
TEST(Installation, InstallsTheApplicationAndItsComponentsAndReportsEveryState) {
    Harness h;
    auto entries = h.release.components();
    const std::string real_md5 = entries[0].md5;
    entries[0].md5 = "ffffffffffffffffffffffffffffffff";  // wrong in the feed, right on the configuration server
    h.publish(h.release.feed(entries));
    h.server.route(CONFIG_PATH,
                   [&](const Request&) { return Reply::text(200, h.release.feed(h.release.components())); });
    // An older copy in the system applications folder, which is expected to be gone once the
    // bundle is installed in the user's folder.
    write_file(h.box.system_apps() / "Olvenna.app" / "old", "old");
    AppInfo info = h.app_info();
    const std::string feed_url = info.feedUrl;
    info.feedUrl = "https://feed.invalid/latest-mac.yml";  // replaced by FEED_URL
    // FEED_URL overrides the feed URL in AppInfo, so the run fetches the test server's feed
    // instead of the invalid one.
    const EnvVar feed_env("FEED_URL", feed_url);
    RecordingSink sink;
    const log::LogCapture capture;

    // install returns whether the command ran; the run's own outcome arrives as the
    // install_finished event.
    ASSERT_TRUE(install(info, sink, h.settings, {}));

    // The application, the components and the registry.
    EXPECT_TRUE(fs::exists(h.box.home() / "Applications" / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna"));
    EXPECT_FALSE(fs::exists(h.box.system_apps() / "Olvenna.app"));
    EXPECT_EQ(read_file(h.components() / "node_modules.asar"), "asar bytes");
    EXPECT_EQ(read_file(h.components() / "codecs" / "VERSION"), "demo codec 2.1.0");
    const std::string dir = h.components().string();
    // Registry keys follow feed order. node_modules records the MD5 obtained from the
    // configuration server, not the feed's wrong one, and each path points into the components
    // folder.
    EXPECT_EQ(read_file(h.data() / "componments.json"),
              "{\"node_modules\":{\"role\":\"node_modules\",\"version\":\"1.0.0\",\"size\":" +
                  std::to_string(entries[0].size) + ",\"md5\":\"" + real_md5 + "\",\"path\":\"" + dir +
                  "/node_modules.asar\"},\"codecs\":{\"role\":\"codecs\",\"version\":\"1.0.0\",\"size\":" +
                  std::to_string(entries[1].size) + ",\"md5\":\"" + entries[1].md5 + "\",\"path\":\"" + dir +
                  "/codecs\"}}");
    EXPECT_TRUE(fs::is_directory(h.data() / "installer-cache"));
    // The archives are removed after a successful install, leaving the cache folder empty but
    // still present.
    EXPECT_TRUE(fs::is_empty(h.data() / "installer-cache"));

    // The events, in order.
    const auto events = sink.events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events.front().payload.dump(), R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
    // The first Downloading event comes before the total is known, with progress 0 and total 0.
    EXPECT_EQ(events[1].payload.dump(), R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})");
    // The total is the sum of all three archives: the application plus both components.
    const std::uint64_t total = h.release.size(h.release.app) + entries[0].size + entries[1].size;
    std::size_t i = 2;
    double last_progress = -1;
    // Download progress events carry no role and never exceed 100; the last one must be exactly
    // 100.
    for (; i < events.size() && events[i].payload["state"] == "Downloading"; ++i) {
        EXPECT_EQ(events[i].payload["total_bytes"], total);
        EXPECT_TRUE(events[i].payload["role"].is_null());
        last_progress = events[i].payload["progress"].get<double>();
        EXPECT_LE(last_progress, 100.0);
    }
    EXPECT_DOUBLE_EQ(last_progress, 100.0);
    // After downloading come exactly four events: two component Installing events, the installer
    // step and install_finished.
    ASSERT_EQ(events.size() - i, 4u);
    EXPECT_EQ(events[i].payload["role"], "node_modules");
    EXPECT_EQ(events[i].payload["progress"], 0.0);
    EXPECT_EQ(events[i + 1].payload["role"], "codecs");
    // The second component's progress is the share of component bytes before it, scaled to 90. For
    // sizes 100 and 300 that would be 100/400*90 = 22.5.
    EXPECT_DOUBLE_EQ(
        events[i + 1].payload["progress"].get<double>(),
        static_cast<double>(entries[0].size) / static_cast<double>(entries[0].size + entries[1].size) * 90.0);
    EXPECT_EQ(events[i + 2].payload.dump(),
              R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})");
    EXPECT_EQ(events[i + 3].name, "install_finished");
    EXPECT_EQ(events[i + 3].payload.dump(), R"({"error":false,"message":null})");

    // The log.
    const auto messages = capture.messages(log::MAIN);
    EXPECT_THAT(messages, ::testing::Contains(
                              "install video/vantrel/olvenna, name: Olvenna, com.olvenna.vantrel, feed " + feed_url));
    EXPECT_THAT(messages, ::testing::IsSupersetOf(
                              {std::string("get config finish, version: 1.0.0"),
                               "total download size: " + std::to_string(total), std::string("Download finished"),
                               std::string("write components.json"), std::string("installer completed")}));
    // The log confirms that the replacement digest came from the configuration server.
    EXPECT_THAT(messages, ::testing::Contains("node_modules get md5 from alternate url: " + real_md5));
}

TEST(Installation, AComponentThatCannotBeObtainedFailsTheRunBeforeAnythingIsUnpacked) {
    Harness h;
    auto entries = h.release.components();
    // fonts-missing.zip is not in the release folder, so its download fails with 404 and the whole
    // run fails.
    entries.push_back({"fonts", "fonts-missing.zip", "", 10});
    h.publish(h.release.feed(entries));
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_THAT(sink.finished(),
                ::testing::ElementsAre(nlohmann::ordered_json::parse(
                    R"({"error":true,"message":"Download failed: fonts: download error: status 404"})")));
    // No Installing event at all: the run stops after downloading.
    for (const auto& state : sink.states()) EXPECT_NE(state["state"], "Installing");
    EXPECT_TRUE(fs::is_empty(h.components()));
    // Archives that did download stay in their cache folders; the application's archive sits under
    // installer with its name in lower case.
    EXPECT_TRUE(fs::exists(h.data() / "installer-cache" / "installer" / "olvenna-1.0.0.zip"));
    EXPECT_TRUE(fs::exists(h.data() / "installer-cache" / "codecs" / "codecs-2.1.0.7z"));
    // A failed run writes no registry.
    EXPECT_FALSE(fs::exists(h.data() / "componments.json"));
    EXPECT_TRUE(capture.contains("Download finished"));
    EXPECT_TRUE(capture.contains("failed to install app: Download failed: fonts: download error: status 404"));
    EXPECT_FALSE(fs::exists(h.box.home() / "Applications"));
}

TEST(Installation, ACorruptApplicationArchiveFailsWithThe7zExitCode) {
    Harness h;
    // A zip signature followed by 60 filler bytes, which 7z rejects with exit code 2.
    write_file(h.release.app, std::string("PK\x03\x04", 4) + std::string(60, 'x'));
    h.publish(h.release.feed(h.release.components()));
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    ASSERT_EQ(sink.finished().size(), 1u);
    EXPECT_EQ(sink.finished()[0]["error"], true);
    // The message carries 7z's exit code as Some(2) and then its error text.
    EXPECT_THAT(sink.finished()[0]["message"].get<std::string>(),
                ::testing::StartsWith("exec 7z error, error code Some(2): ERROR: "));
    // Nothing was replaced: the components were staged, never moved into place.
    EXPECT_TRUE(fs::is_empty(h.components()));
    EXPECT_TRUE(fs::exists(h.data() / "installer-cache" / "installer" / "olvenna-1.0.0.zip"));
}

TEST(Installation, RefusesRolesAndNamesThatWouldLeaveTheirFolderBeforeWritingAnything) {
    // Each of these roles would climb out of the components folder or collapse into it. The empty
    // role survives as a string because feed() quotes it.
    for (const std::string role : {"..", "../evil", ".", "a/b", ""}) {
        Harness h;
        auto entries = h.release.components();
        entries[1].role = role;
        h.publish(h.release.feed(entries));
        RecordingSink sink;
        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
        const auto finished = sink.finished();
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0]["message"], "Invalid component role: " + log::quoted(role));
        // The check runs before the data folder is created and before any archive is requested.
        EXPECT_FALSE(fs::exists(h.data())) << role;
        EXPECT_TRUE(h.server.requests_for("/release/codecs-2.1.0.7z").empty());
    }
    Harness h;
    h.publish(h.release.feed(h.release.components()));
    AppInfo info = h.app_info();
    // An application name containing a path component is refused the same way.
    info.name = "../Olvenna";
    RecordingSink sink;
    ASSERT_TRUE(install(info, sink, h.settings, {}));
    EXPECT_EQ(sink.finished().at(0)["message"], "Invalid application name: \"../Olvenna\"");
}

TEST(Installation, RefusesToStartWithoutFreeSpaceForTheRelease) {
    Harness h;
    auto entries = h.release.components();
    // 2^62 bytes cannot be free on any disk, so the space check fails before anything is
    // downloaded.
    entries[1].size = std::uint64_t{1} << 62;
    h.publish(h.release.feed(entries));
    RecordingSink sink;
    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
    const std::string message = sink.finished().at(0)["message"];
    EXPECT_THAT(message, ::testing::StartsWith("Not enough free space in " +
                                               log::quoted((h.data() / "installer-cache").string())));
    // The message names the cache folder and the number of bytes needed.
    EXPECT_THAT(message, ::testing::HasSubstr(" bytes needed, "));
    EXPECT_TRUE(h.server.requests_for("/release/codecs-2.1.0.7z").empty());
}

TEST(Installation, InstallsOfflineFromTheFeedBesideTheInstallerBundle) {
    Harness h;
    // An installer bundle with its own 7z, and "application/" beside it.
    const fs::path setup = h.box.root() / "Setup";
    const fs::path macos = setup / "Olvenna Installer.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::copy_file(larkwell::testing::bundle_macos_dir() / "7z", macos / "7z");
    // From here on the run believes its executable sits in this bundle, finds 7z beside it and
    // looks for application/ next to the bundle.
    sys::set_executable_path_for_testing(macos / "Olvenna Installer");
    const fs::path application = setup / "application";
    fs::create_directories(application);
    for (const auto& f : {h.release.app, h.release.node_modules, h.release.codecs})
        fs::copy_file(f, application / f.filename());
    // The local feed names its archives by absolute URLs on another host; the run is expected to
    // take the same-named files from this folder instead.
    write_file(application / "latest-mac.yml", h.release.feed(h.release.components(), "https://dl.example/"));
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
    EXPECT_TRUE(capture.contains("offline mode, use local yml " + (application / "latest-mac.yml").string()));
    EXPECT_TRUE(fs::exists(h.box.home() / "Applications" / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna"));
    EXPECT_EQ(read_file(h.components() / "codecs" / "VERSION"), "demo codec 2.1.0");
    EXPECT_TRUE(h.server.requests_for("/release/latest-mac.yml").empty());
    EXPECT_TRUE(fs::exists(application / "Olvenna-1.0.0.zip"));  // copied, the original stays
}

// A fresh key pair on each call; a generation failure is recorded as a test failure.
feed::SigningKey new_key() {
    auto key = feed::SigningKey::generate();
    EXPECT_TRUE(key.has_value()) << key.error().message;
    return *key;
}

// Signs exactly the bytes given. On failure the test is marked failed and an empty signature is
// returned.
std::string signature(const feed::SigningKey& key, std::string_view bytes) {
    auto text = key.sign(bytes);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text.value_or("");
}

// Requests for anything but a feed or its signature (archives, size probes).
std::vector<std::string> downloads_requested(const HttpServer& server) {
    std::vector<std::string> paths;
    for (const auto& r : server.requests())
        if (!r.path.ends_with(".yml") && !r.path.ends_with(".yml.sig") && !r.path.starts_with("/bugreport/"))
            paths.push_back(r.path);
    return paths;
}

TEST(Installation, ASignedBuildRefusesAFeedWithoutAGoodSignatureBeforeAnyDownload) {
    // The build trusts key only; other stands for any untrusted signer.
    const feed::SigningKey key = new_key(), other = new_key();
    using Sign = std::function<std::optional<std::string>(const std::string& feed_text)>;
    struct Case {
        const char* name;
        bool change_one_byte;  // after signing
        Sign sign;             // nullopt: no .sig at all
        std::string_view message;
    };
    // Empty signature text counts as missing, while unreadable text counts as a mismatch.
    const std::vector<Case> cases = {
        {"one byte changed", true, [&](const std::string& t) { return signature(key, t); }, feed::SIGNATURE_MISMATCH},
        {"no .sig", false, [](const std::string&) { return std::nullopt; }, feed::SIGNATURE_MISSING},
        {"signed by another key", false, [&](const std::string& t) { return signature(other, t); },
         feed::SIGNATURE_MISMATCH},
        {"empty .sig", false, [](const std::string&) { return ""; }, feed::SIGNATURE_MISSING},
        {"garbage .sig", false, [](const std::string&) { return "-----BEGIN SIGNATURE-----\n"; },
         feed::SIGNATURE_MISMATCH},
    };
    for (const Case& c : cases) {
        Harness h;
        // The build trusts only key's public half.
        h.settings.feed_public_keys = key.public_key_base64();
        std::string text = h.release.feed(h.release.components());
        // Signing happens before any change, so the one-byte case carries a signature over the
        // original text.
        const std::optional<std::string> sig = c.sign(text);
        // 14 is the length of "version: 1.0.0", and the first match is the feed's top-level
        // version line.
        if (c.change_one_byte) text.replace(text.find("version: 1.0.0"), 14, "version: 1.0.1");
        h.publish(text);
        // With no signature, no .sig route is added and the server's default answer stands.
        if (sig)
            h.server.route("/release/latest-mac.yml.sig",
                           [sig = *sig](const Request&) { return Reply::text(200, sig); });
        RecordingSink sink;
        const log::LogCapture capture;

        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {})) << c.name;

        EXPECT_THAT(sink.finished(), ::testing::ElementsAre(
                                         nlohmann::ordered_json{{"error", true}, {"message", std::string(c.message)}}))
            << c.name;
        // Only the Parsing state is reported before the failure, so no download began.
        EXPECT_EQ(sink.states().size(), 1u) << c.name;  // "Parsing" only
        EXPECT_THAT(downloads_requested(h.server), ::testing::IsEmpty()) << c.name;
        EXPECT_FALSE(fs::exists(h.data())) << c.name;
        EXPECT_TRUE(capture.contains("Failed to parse yml: " + std::string(c.message))) << c.name;
        const auto parser = capture.messages(log::PARSER);
        // The parser log says missing or does not match, names the .sig URL and adds a detail in
        // parentheses.
        EXPECT_THAT(parser, ::testing::Contains(::testing::StartsWith(
                                "feed signature " +
                                std::string(c.message == feed::SIGNATURE_MISSING ? "missing: " : "does not match: ") +
                                h.server.url("/release/latest-mac.yml.sig") + " (")))
            << c.name;
    }
}

TEST(Installation, ASignedBuildInstallsAFeedSignedByItsSecondKeyOrTheConfigurationServersSignedCopy) {
    const feed::SigningKey retired = new_key(), key = new_key();
    {
        Harness h;
        // Two trusted keys separated by a comma; the feed is signed only with the second.
        h.settings.feed_public_keys = retired.public_key_base64() + "," + key.public_key_base64();
        const std::string text = h.release.feed(h.release.components());
        h.publish(text);
        h.server.route("/release/latest-mac.yml.sig",
                       [&](const Request&) { return Reply::text(200, signature(key, text)); });
        RecordingSink sink;
        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
        EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
        EXPECT_TRUE(fs::exists(h.box.home() / "Applications" / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna"));
    }
    // The release host hands out its own feed (a wrong digest of its own
    // archive, and the real signature that no longer matches): the
    // configuration server's signed copy is installed instead. Its urls name
    // the release host, so the archives come from there, checked against the
    // signed digests.
    Harness h;
    h.settings.feed_public_keys = key.public_key_base64();
    // The genuine feed, with absolute URLs on the release host, which the configuration server
    // serves with a valid signature.
    const std::string real = h.release.feed(h.release.components(), h.server.url("/release/"));
    auto entries = h.release.components();
    // The published feed drops node_modules' digest, so the published signature no longer matches
    // its text.
    entries[0].md5 = "";  // "no check": the attacker's wish
    h.publish(h.release.feed(entries));
    // The .sig covers the genuine text, so it fails for the published one and the run moves on to
    // the configuration server's copy.
    h.server.route("/release/latest-mac.yml.sig",
                   [&](const Request&) { return Reply::text(200, signature(key, real)); });
    h.server.route(CONFIG_PATH, [&](const Request&) { return Reply::text(200, real); });
    h.server.route(CONFIG_PATH + ".sig", [&](const Request&) { return Reply::text(200, signature(key, real)); });
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
    EXPECT_TRUE(capture.contains("try to use " + h.server.url(CONFIG_PATH)));
    EXPECT_TRUE(capture.contains("feed signature verified: " + h.server.url(CONFIG_PATH) + ".sig"));
    // The registry holds the signed copy's digests, including node_modules' real MD5.
    EXPECT_THAT(read_file(h.data() / "componments.json"), ::testing::HasSubstr(entries[1].md5));
    EXPECT_THAT(read_file(h.data() / "componments.json"), ::testing::HasSubstr(test::md5_hex(h.release.node_modules)));
}

// The component download's second opinion on a digest comes from the
// configuration server's copy, which must verify on its own.
TEST(Installation, AnUnsignedConfigurationServerCopyNeverReplacesADigest) {
    // The feed is properly signed but gives node_modules a wrong MD5; the configuration server
    // offers the right one without any .sig.
    const feed::SigningKey key = new_key();
    Harness h;
    h.settings.feed_public_keys = key.public_key_base64();
    auto entries = h.release.components();
    entries[0].md5 = "ffffffffffffffffffffffffffffffff";
    const std::string text = h.release.feed(entries);
    h.publish(text);
    h.server.route("/release/latest-mac.yml.sig",
                   [&](const Request&) { return Reply::text(200, signature(key, text)); });
    h.server.route(CONFIG_PATH,
                   [&](const Request&) { return Reply::text(200, h.release.feed(h.release.components())); });
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_TRUE(sink.finished().at(0)["message"].get<std::string>().starts_with("Download failed"));
    // The copy's missing signature, a 404, is logged, and the copy is not used.
    EXPECT_TRUE(capture.contains("feed signature missing: " + h.server.url(CONFIG_PATH) + ".sig (status 404)"));
    // The digest is never replaced, so node_modules fails every attempt and nothing is installed.
    EXPECT_FALSE(capture.contains("node_modules get md5 from alternate url: " + h.release.components()[0].md5));
    EXPECT_FALSE(fs::exists(h.box.home() / "Applications"));
}

TEST(Installation, InstallsOfflineFromAFolderMadeByTheScriptWithItsSignature) {
    const feed::SigningKey key = new_key();
    Harness h;
    h.settings.feed_public_keys = key.public_key_base64();
    // What the script takes: a build folder with the installer bundle, and a
    // release folder with the feed, its signature and the archives.
    const fs::path build = h.box.work("build");
    fs::create_directories(build / "Olvenna Installer.app" / "Contents" / "MacOS");
    fs::copy_file(larkwell::testing::bundle_macos_dir() / "7z",
                  build / "Olvenna Installer.app" / "Contents" / "MacOS" / "7z");
    // Absolute URLs on another host; the offline run takes the files from the folder instead.
    const std::string text = h.release.feed(h.release.components(), "https://dl.example/");
    write_file(h.release.dir / "latest-mac.yml", text);
    write_file(h.release.dir / "latest-mac.yml.sig", signature(key, text));
    const fs::path setup = h.box.root() / "Setup";
    // Runs the repository script with LARKWELL_BUILD_DIR set to the prepared build folder, passing
    // the target Setup folder and the release folder. Every path is wrapped in single quotes for
    // the shell.
    const std::string command = "LARKWELL_BUILD_DIR='" + build.string() + "' '" +
                                (larkwell::testing::source_dir() / "scripts/make-offline-installer").string() + "' '" +
                                setup.string() + "' '" + h.release.dir.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The script must copy the signature beside the feed.
    ASSERT_TRUE(fs::exists(setup / "application" / "latest-mac.yml.sig"));
    // The run now believes it is the installer bundle inside Setup, so it finds the offline feed
    // there.
    sys::set_executable_path_for_testing(setup / "Olvenna Installer.app" / "Contents" / "MacOS" / "Olvenna Installer");
    const fs::path local_feed = setup / "application" / "latest-mac.yml";
    {
        RecordingSink sink;
        const log::LogCapture capture;
        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
        EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
        EXPECT_TRUE(capture.contains("feed signature verified: " + local_feed.string() + ".sig"));
        EXPECT_EQ(read_file(h.components() / "codecs" / "VERSION"), "demo codec 2.1.0");
    }
    // The same folder with its feed changed by one byte installs nothing.
    fs::remove_all(h.box.home() / "Applications");
    // Changed after signing, so the existing .sig no longer matches.
    std::string changed = text;
    changed.replace(changed.find("version: 1.0.0"), 14, "version: 1.0.1");
    write_file(local_feed, changed);
    RecordingSink sink;
    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
    EXPECT_EQ(sink.finished().at(0)["message"], feed::SIGNATURE_MISMATCH);
    EXPECT_FALSE(fs::exists(h.box.home() / "Applications"));
}

TEST(InstallCommand, UploadsTheCompressedLogWhenARunFailsAfterTheReportAddressArrived) {
    Harness h;
    // The installer's log file, which the failed run compresses and uploads.
    const fs::path log_file = sys::log_file_path("com.olvenna.vantrel.installer", "Olvenna Installer");
    ASSERT_TRUE(log::configure(log_file, log::Level::info, false));
    const log::LogCapture capture;
    // The bug-report endpoint now returns the URL that errors are reported to.
    h.server.route("/bugreport/BugReport.php", [&](const Request&) {
        return Reply::text(200, R"({"version":2,"server_url":")" + h.server.url("/upload") + "\"}");
    });
    std::promise<Request> upload;
    h.server.route("/upload", [&](const Request& r) {
        // Keeps the upload request for inspection after the run; a second upload would make
        // set_value throw.
        upload.set_value(r);
        return Reply::text(201, "ok");
    });
    // The feed answers only once the report address is stored.
    h.server.route("/release/latest-mac.yml", [&](const Request&) {
        // Holding back the feed answer until the report address is logged makes the run fail only
        // after that address is known.
        test::wait_until([&] { return capture.contains("success get bug report config"); });
        return Reply::text(404, "gone");
    });
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
    // Shutting the log down flushes it, so the file can be compared with the uploaded copy.
    log::shutdown();

    EXPECT_TRUE(capture.contains("report error to " + h.server.url("/upload")));
    EXPECT_TRUE(capture.contains("report data sent successfully!"));
    ASSERT_EQ(sink.finished().size(), 1u);
    EXPECT_EQ(sink.finished().at(0)["error"], true);
    // The reader's reason follows: the error page is not a feed document.
    EXPECT_TRUE(sink.finished().at(0)["message"].get<std::string>().starts_with("Failed to parse yml: invalid type: "))
        << sink.finished().at(0).dump();
    // Blocks until the upload handler has run.
    const Request request = upload.get_future().get();
    const auto fields = larkwell::testing::parse_multipart(request.header("Content-Type").value_or(""), request.body);
    // Nine fields in a fixed order; upload1 is the gzip-compressed log, named after the guid
    // field.
    ASSERT_EQ(fields.size(), 9u);
    const std::string names[] = {"app_id", "app_detail_name", "app_version", "email", "error_code", "os_type", "guid",
                                 "uid",    "upload1"};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(fields[i].name, names[i]);
    EXPECT_EQ(fields[0].value, "com.olvenna.vantrel.installer");
    EXPECT_EQ(fields[8].filename, fields[6].value + "-mac.zip");
    const auto log_text = larkwell::testing::gunzip(fields[8].value);
    ASSERT_TRUE(log_text);
    // The upload is compared as a prefix of the file, since lines written after the upload also
    // land in the file.
    EXPECT_TRUE(read_file(log_file).starts_with(*log_text));
    EXPECT_THAT(*log_text, ::testing::HasSubstr("failed to install app: Failed to parse yml"));
}

TEST(InstallCommand, TurnsAwayASecondInstallWhileOneRunsAndAcceptsOneAfterIt) {
    Harness h;
    // The feed route blocks on this future, holding the first run inside its feed request.
    std::promise<void> release_feed;
    std::shared_future<void> released = release_feed.get_future().share();
    std::atomic<int> feed_requests{0};
    h.server.route("/release/latest-mac.yml", [&](const Request&) {
        ++feed_requests;
        released.wait();
        return Reply::text(404, "gone");
    });
    RecordingSink first_sink;
    // Runs the first install on another thread, where it stays inside the feed fetch until
    // released.
    auto first = std::async(std::launch::async, [&] { return install(h.app_info(), first_sink, h.settings, {}); });
    // Once the feed has been requested, the first run is past its start and holds the product's
    // install lock.
    ASSERT_TRUE(test::wait_until([&] { return feed_requests.load() > 0; }));

    RecordingSink second_sink;
    const log::LogCapture capture;
    // The second install is refused outright: it returns false, sends no events and never logs its
    // arguments.
    EXPECT_FALSE(install(h.app_info(), second_sink, h.settings, {}));
    EXPECT_TRUE(second_sink.events().empty());
    EXPECT_FALSE(capture.contains("args: []"));

    // Released only after the second attempt, and before get(), which would otherwise wait
    // forever.
    release_feed.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(first_sink.finished().size(), 1u);

    RecordingSink third_sink;
    // Once the first run has ended, a new install is accepted again.
    EXPECT_TRUE(install(h.app_info(), third_sink, h.settings, {}));
    EXPECT_EQ(third_sink.finished().size(), 1u);
}

}  // namespace
}  // namespace larkwell::install

// --- Installations that must never report a broken product as installed ---

namespace larkwell::install {
namespace {

// A tree as "path: kind" lines (F plus the bytes, L plus the target, D), so
// that two trees compare byte-exact, links included.
std::string listing(const fs::path& root) {
    // recursive_directory_iterator does not follow directory links by default, so a linked folder
    // appears once as an L line and its target is not walked.
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        // Links are tested first because is_directory follows a link to a folder.
        if (it->is_symlink()) {
            lines.push_back(name + " L " + fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            lines.push_back(name + " D");
        } else {
            lines.push_back(name + " F " + read_file(it->path()));
        }
    }
    // Sorting makes the text independent of directory iteration order.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A macOS bundle with a framework: Versions/Current -> A, Foo -> Versions/Current/Foo,
// Resources -> Versions/Current/Resources, and a relative link inside the bundle.
fs::path framework_bundle(const fs::path& where, const std::string& plugin) {
    const fs::path app = where / "Olvenna.app";
    const fs::path framework = app / "Contents" / "Frameworks" / "Foo.framework";
    write_file(app / "Contents" / "MacOS" / "Olvenna", "#!/bin/sh\necho " + plugin + "\n");
    write_file(framework / "Versions" / "A" / "Foo", "foo library " + plugin);
    write_file(framework / "Versions" / "A" / "Resources" / "Info.plist", "<plist/>");
    write_file(app / "Contents" / "PlugIns" / (plugin + ".plugin"), plugin);
    // All links are relative and point inside the bundle, so a byte-exact listing shows whether
    // unpacking kept them as links.
    fs::create_directory_symlink("A", framework / "Versions" / "Current");
    fs::create_symlink("Versions/Current/Foo", framework / "Foo");
    fs::create_directory_symlink("Versions/Current/Resources", framework / "Resources");
    fs::create_directories(app / "Contents" / "Resources");
    fs::create_symlink("../Frameworks/Foo.framework/Foo", app / "Contents" / "Resources" / "libfoo");
    return app;
}

// zip keeps links with -y; 7z with -snl.
void pack(const fs::path& archive, const fs::path& item, const std::string& type) {
    // Removed first because zip adds to an existing archive rather than replacing it.
    fs::remove(archive);
    fs::create_directories(archive.parent_path());
    std::vector<std::string> arguments;
    fs::path program;
    if (type == "zip") {
        program = "/usr/bin/zip";
        arguments = {"-qry", archive.string(), item.filename().string()};
    } else {
        program = "/usr/bin/7zz";
        arguments = {"a", "-t7z", "-snl", "-bd", "-bso0", "-bsp0", archive.string(), item.filename().string()};
    }
    const fs::path cwd = fs::current_path();
    // Packing from the item's parent makes the item's name the archive's top entry; the working
    // directory is restored afterwards.
    fs::current_path(item.parent_path());
    auto output = sys::run_process(program, arguments);
    fs::current_path(cwd);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    // The exit code must be present and zero.
    ASSERT_EQ(output->exit_code, std::optional<int>(0)) << output->out << output->err;
}

// What a user has before the run: an installed bundle, a component, a registry.
struct Previous {
    std::string app, codecs, registry;
};

// Writes an installed bundle, a codecs component and a registry, and returns their listings and
// text for comparison after the run.
Previous install_previous(const Harness& h) {
    const fs::path apps = h.box.home() / "Applications";
    write_file(apps / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna", "old binary");
    write_file(apps / "Olvenna.app" / "Contents" / "PlugIns" / "old.plugin", "old plugin");
    write_file(h.components() / "codecs" / "VERSION", "old codec");
    write_file(h.data() / "componments.json", "{\"codecs\":{}}");
    return {listing(apps), listing(h.components()), read_file(h.data() / "componments.json")};
}

// The previous version is untouched and no staging or moved-aside folder stays.
void expect_previous(const Harness& h, const Previous& previous) {
    EXPECT_EQ(listing(h.box.home() / "Applications"), previous.app);
    EXPECT_EQ(listing(h.components()), previous.codecs);
    EXPECT_EQ(read_file(h.data() / "componments.json"), previous.registry);
}

std::string failure(const RecordingSink& sink) {
    const auto finished = sink.finished();
    // Anything but exactly one failed install_finished event yields a marker text that no expected
    // message contains.
    if (finished.size() != 1 || finished[0]["error"] != true) return "<no failure>";
    return finished[0]["message"].get<std::string>();
}

std::string noise(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, and random bytes hardly compress, so an
    // archive stays about as large as its data.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

TEST(SafeInstallation, ABundleWithFrameworkLinksInstallsByteExactAndAnUpgradeLeavesOnlyTheNewFiles) {
    // The application archive is packed both ways, while the codecs component is always 7z.
    for (const std::string type : {"zip", "7z"}) {
        Harness h;
        install_previous(h);
        const fs::path app = framework_bundle(h.box.work("new-" + type), "new");
        pack(h.release.app, app, type);
        // The codecs component also carries a link between its own entries.
        const fs::path codecs = h.box.work("codecs-" + type) / "codecs";
        write_file(codecs / "lib" / "libav.1.dylib", "av");
        // A relative link between two entries of the component, expected to survive unpacking.
        fs::create_symlink("libav.1.dylib", codecs / "lib" / "libav.dylib");
        pack(h.release.codecs, codecs, "7z");
        h.publish(h.release.feed(h.release.components()));
        RecordingSink sink;

        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

        ASSERT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})") << type;
        // The byte-exact comparison includes every link and its target text.
        EXPECT_EQ(listing(h.box.home() / "Applications" / "Olvenna.app"), listing(app)) << type;
        // Only the bundle: no staging folder, no old copy moved aside.
        EXPECT_EQ(std::distance(fs::directory_iterator(h.box.home() / "Applications"), fs::directory_iterator()), 1);
        // The upgrade replaces the bundle rather than merging into it, so the old plugin is gone.
        EXPECT_FALSE(fs::exists(h.box.home() / "Applications" / "Olvenna.app" / "Contents" / "PlugIns" / "old.plugin"));
        EXPECT_EQ(listing(h.components() / "codecs"), listing(codecs));
        EXPECT_FALSE(fs::exists(h.components() / "codecs" / "VERSION"));
        // An empty listing means the cache folder holds nothing, not even subfolders.
        EXPECT_EQ(listing(h.data() / "installer-cache"), "");
    }
}

// Each broken release fails with its cause, and the previous version stays.
TEST(SafeInstallation, EveryBrokenReleaseFailsNamingItsCauseAndLeavesThePreviousVersionAsItWas) {
    struct Case {
        std::string name;
        std::function<void(Harness&)> break_release;
        std::string message;  // a part of the error text
    };
    // Each case breaks the release after the previous version is installed and before the feed is
    // published.
    const std::vector<Case> cases = {
        {"a link escaping the bundle with ..",
         [](Harness& h) {
             const fs::path app = framework_bundle(h.box.work("evil"), "new");
             // Four levels up from Resources leaves the bundle, and the expected message quotes
             // the link and its target.
             fs::create_symlink("../../../../.ssh", app / "Contents" / "Resources" / "keys");
             pack(h.release.app, app, "zip");
         },
         "The archive olvenna-1.0.0.zip holds a link that leads outside Olvenna.app: "
         "Olvenna.app/Contents/Resources/keys -> ../../../../.ssh"},
        {"an absolute link in a component",
         [](Harness& h) {
             const fs::path codecs = h.box.work("evil") / "codecs";
             write_file(codecs / "VERSION", "new codec");
             // An absolute target leaves the component's folder wherever it points.
             fs::create_symlink("/etc/passwd", codecs / "passwd");
             pack(h.release.codecs, codecs, "7z");
         },
         "The archive codecs-2.1.0.7z holds a link that leads outside codecs: codecs/passwd -> "},
        {"an application archive without the bundle",
         [](Harness& h) {
             write_file(h.box.work("other") / "Other.app" / "x", "x");
             pack(h.release.app, h.box.work("other") / "Other.app", "zip");
         },
         "The archive olvenna-1.0.0.zip does not contain Olvenna.app"},
        {"a component archive without its role's entry",
         [](Harness& h) {
             write_file(h.box.work("other") / "fonts" / "x", "x");
             pack(h.release.codecs, h.box.work("other") / "fonts", "7z");
         },
         "The archive codecs-2.1.0.7z does not contain codecs"},
        {"a corrupt body whose digest matches",
         [](Harness& h) {
             // 64 KiB of noise keeps the packed body large enough that bytes 1000 to 1099 fall
             // inside the compressed data.
             const fs::path codecs = h.box.work("big") / "codecs";
             write_file(codecs / "data.bin", noise(64 * 1024, 7));
             pack(h.release.codecs, codecs, "7z");
             std::string bytes = read_file(h.release.codecs);
             // Inverting bytes 1000 to 1099 after packing damages the compressed data, which 7z
             // reports with exit code 2.
             for (std::size_t i = 1000; i < 1100; ++i) bytes[i] = static_cast<char>(~bytes[i]);
             write_file(h.release.codecs, bytes);  // the feed's digest is computed over these bytes
         },
         "exec 7z error, error code Some(2): ERROR: "},
        {"a 7z that is killed while unpacking",
         [](Harness& h) {
             const fs::path fake = h.box.work("fake") / "7z";
             // A shell script named 7z that prints an error and kills itself with SIGKILL, so
             // there is no exit code and the message shows None.
             write_file(fake, "#!/bin/sh\necho 'ERROR: killed' >&2\nkill -KILL $$\n");
             fs::permissions(fake, fs::perms::owner_all);
             // The run looks for 7z beside its executable, here the script's folder.
             sys::set_executable_path_for_testing(fake.parent_path() / "installer");
         },
         "exec 7z error, error code None: ERROR: killed"},
        {"a registry that cannot be written",
         [](Harness& h) {
             fs::remove(h.data() / "componments.json");
             // A folder where the registry file belongs makes writing the registry fail.
             write_file(h.data() / "componments.json" / "blocker", "");
         },
         "componments.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Previous previous = install_previous(h);
        // A system copy, which the run removes only once the new bundle is complete.
        write_file(h.box.system_apps() / "Olvenna.app" / "old", "system copy");
        c.break_release(h);
        // The registry case deleted the old registry, so its text is not compared.
        if (c.name.starts_with("a registry")) previous.registry = "";
        // Published after the release is broken, so each feed digest matches the broken archive
        // and the failure comes from unpacking or checking rather than downloading.
        h.publish(h.release.feed(h.release.components()));
        RecordingSink sink;
        const log::LogCapture capture;

        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

        EXPECT_THAT(failure(sink), ::testing::HasSubstr(c.message));
        // The log carries the same message as the event.
        EXPECT_TRUE(capture.contains("failed to install app: " + failure(sink)));
        EXPECT_EQ(listing(h.box.home() / "Applications"), previous.app);
        EXPECT_EQ(listing(h.components()), previous.codecs);
        if (!previous.registry.empty()) {
            EXPECT_EQ(read_file(h.data() / "componments.json"), previous.registry);
        }
        // The system copy goes only once the new bundle is complete.
        EXPECT_EQ(fs::exists(h.box.system_apps() / "Olvenna.app"), !c.name.starts_with("a registry"));
        // The escaping link's target was never created through it.
        EXPECT_FALSE(fs::exists(h.box.home() / ".ssh"));
    }
}

TEST(SafeInstallation, ComponentsWhoseUrlsEndInTheSameFileNameEachGetTheirOwnCacheFile) {
    Harness h;
    // File names equal apart from letter case, in different folders of the release.
    const fs::path a = h.release.dir / "a" / "pkg.7z";
    const fs::path b = h.release.dir / "b" / "PKG.7z";
    write_file(h.box.work("a") / "alpha" / "x", "alpha");
    write_file(h.box.work("b") / "beta" / "x", "beta");
    test::make_archive(a, {h.box.work("a") / "alpha"}, "7z");
    test::make_archive(b, {h.box.work("b") / "beta"}, "7z");
    h.publish(h.release.feed({{"alpha", "a/pkg.7z", test::md5_hex(a), fs::file_size(a)},
                              {"beta", "b/PKG.7z", test::md5_hex(b), fs::file_size(b)}}));
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
    EXPECT_EQ(read_file(h.components() / "alpha" / "x"), "alpha");
    // Each role unpacked its own archive.
    EXPECT_EQ(read_file(h.components() / "beta" / "x"), "beta");
}

TEST(SafeInstallation, RefusesTheReservedRoleAndNonHttpUrlsOfAnOnlineFeedBeforeWritingAnything) {
    struct Case {
        std::function<void(std::vector<Entry>&)> change;
        std::string message;
    };
    // installer is the cache folder name the application archive uses, as the download-failure
    // test shows, and is refused as a role. Neither x: nor file: is http, so both URLs are refused
    // before the data folder exists.
    const std::vector<Case> cases = {
        {[](std::vector<Entry>& e) { e[1].role = "installer"; }, "Invalid component role: \"installer\""},
        {[](std::vector<Entry>& e) { e[1].file = "x:payload.7z"; }, "Invalid download url: \"x:payload.7z\""},
        {[](std::vector<Entry>& e) { e[1].file = "file:///etc/passwd"; },
         "Invalid download url: \"file:///etc/passwd\""},
    };
    for (const auto& c : cases) {
        Harness h;
        auto entries = h.release.components();
        c.change(entries);
        // Absolute locations stay as they are; relative ones are resolved against the feed.
        h.publish(h.release.feed(entries));
        RecordingSink sink;
        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
        EXPECT_EQ(failure(sink), c.message);
        EXPECT_FALSE(fs::exists(h.data()));
    }
}

TEST(SafeInstallation, AnOfflineCopyThatFailsItsDigestIsNotInstalled) {
    Harness h;
    const fs::path setup = h.box.root() / "Setup";
    const fs::path macos = setup / "Olvenna Installer.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::copy_file(larkwell::testing::bundle_macos_dir() / "7z", macos / "7z");
    sys::set_executable_path_for_testing(macos / "Olvenna Installer");
    const fs::path application = setup / "application";
    for (const auto& f : {h.release.app, h.release.node_modules, h.release.codecs})
        write_file(application / f.filename(), read_file(f));
    write_file(application / "latest-mac.yml", h.release.feed(h.release.components(), "https://dl.example/"));
    // Overwrites the codecs archive after the release was copied, so its SHA-512 no longer matches
    // the feed.
    write_file(application / "codecs-2.1.0.7z", "tampered");
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_TRUE(failure(sink).starts_with("Download failed: codecs: codecs md5 not match")) << failure(sink);
    // The mismatch log shows base64 SHA-512 texts, the form the feed uses for codecs: the tampered
    // file's digest first, then the expected one.
    EXPECT_TRUE(capture.contains("codecs md5 not match: " + test::sha512_base64(application / "codecs-2.1.0.7z") +
                                 " != " + test::sha512_base64(h.release.codecs)));
    // The rejected copy is deleted from the codecs cache folder.
    EXPECT_FALSE(fs::exists(h.data() / "installer-cache" / "codecs" / "codecs"));
    EXPECT_FALSE(fs::exists(h.box.home() / "Applications"));
}

// Two installers at once: the second stops before touching the cache; once
// the first one is gone (even killed), the next run goes ahead.
TEST(SafeInstallation, ASecondInstallerOfTheSameProductIsTurnedAwayUntilTheFirstIsGone) {
    Harness h;
    h.publish(h.release.feed(h.release.components()));
    fs::create_directories(h.data());
    // A pipe lets the child report whether it got the lock before the parent goes on.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // The child takes the lock, reports, and waits in pause until it is killed; _exit skips the
    // test framework's cleanup in the child.
    if (other == 0) {
        auto lock = InstallLock::acquire(h.data() / INSTALL_LOCK_FILE);
        const char byte = lock ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The child must hold the lock, or the checks that follow would prove nothing.
    ASSERT_EQ(byte, '1');

    RecordingSink turned_away;
    ASSERT_TRUE(install(h.app_info(), turned_away, h.settings, {}));
    EXPECT_EQ(failure(turned_away), "Another installation is already running");
    // The run is turned away before the cache folder is created.
    EXPECT_FALSE(fs::exists(h.data() / "installer-cache"));

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // The child was killed without any cleanup of its own, yet the next run goes ahead.
    RecordingSink next;
    ASSERT_TRUE(install(h.app_info(), next, h.settings, {}));
    EXPECT_EQ(next.finished().at(0).dump(), R"({"error":false,"message":null})");
}

// A full disk where the machine lets the test mount a small tmpfs.
TEST(SafeInstallation, AFullDiskFailsTheRunAndKeepsThePreviousApplication) {
    Harness h;
    const fs::path apps = h.box.home() / "Applications";
    fs::create_directories(apps);
    // Mounting needs privileges, so the test skips where they are missing.
    if (::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Detaches the mount on scope exit, even when an expectation fails.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{apps};
    // The previous version is written onto the 256 KiB filesystem before the large bundle is
    // published.
    const Previous previous = install_previous(h);
    const fs::path app = framework_bundle(h.box.work("big"), "new");
    // 1 MiB of barely compressible noise cannot fit in 256 KiB, so unpacking fails with 7z's code
    // 2.
    write_file(app / "Contents" / "Resources" / "big.bin", noise(1024 * 1024, 3));
    pack(h.release.app, app, "zip");
    h.publish(h.release.feed(h.release.components()));
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_THAT(failure(sink), ::testing::StartsWith("exec 7z error, error code Some(2): "));
    expect_previous(h, previous);
}

}  // namespace
}  // namespace larkwell::install

namespace larkwell::install {
namespace {

TEST(SafeInstallation, WhatEarlierVersionsLeftInTheCacheIsRemovedOrReplacedAndNeverWrittenThrough) {
    Harness h;
    h.publish(h.release.feed(h.release.components()));
    const fs::path cache = h.data() / "installer-cache";
    // An earlier version kept its local copy as the file installer-cache/<role>.
    write_file(cache / "codecs", "an earlier version's archive");
    // A loose file outside every current cache folder.
    write_file(cache / "old-1.0.zip", "an earlier version's leftover");
    // A planted link where a cache folder belongs leads to the user's files.
    const fs::path victim = h.box.root() / "victim";
    write_file(victim / "keep.txt", "keep");
    // A link at node_modules' cache folder that points to a folder outside the cache.
    fs::create_directory_symlink(victim, cache / "node_modules");
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
    EXPECT_EQ(read_file(h.components() / "codecs" / "VERSION"), "demo codec 2.1.0");
    EXPECT_TRUE(fs::exists(h.components() / "node_modules.asar"));
    // The victim folder still holds only its own file, so nothing was written through the link.
    EXPECT_EQ(listing(victim), "keep.txt F keep\n");
    // The leftover files and the link are all gone after the run.
    EXPECT_TRUE(fs::is_empty(cache)) << listing(cache);
    EXPECT_THAT(capture.messages(log::MAIN),
                ::testing::Contains(::testing::HasSubstr("where the cache folder belongs")));
}

// Every URL ends in the same file name: archives that shared a cache folder
// would share their file.
TEST(SafeInstallation, ARepeatedRoleAndARoleNamedLikeItsSecondCacheFolderEachDownloadApartAndTheLaterRecordWins) {
    // Roles a, a and a.1 take cache folders a, a.1.1 and a.1, as in the cache-folder rows.
    Harness h;
    std::vector<Entry> entries;
    for (const auto& [role, content, file] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"a", "first a", "first/pkg.7z"},
                                                                        {"a", "second a", "second/pkg.7z"},
                                                                        {"a.1", "a dot one", "third/pkg.7z"}}) {
        const fs::path source = h.box.work(file) / role;
        write_file(source / "x", content);
        const fs::path archive = h.release.dir / file;
        test::make_archive(archive, {source}, "7z");
        entries.push_back({role, file, test::md5_hex(archive), fs::file_size(archive)});
    }
    h.publish(h.release.feed(entries));
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
    // The later of the two a entries is the one installed.
    EXPECT_EQ(read_file(h.components() / "a" / "x"), "second a");
    EXPECT_EQ(read_file(h.components() / "a.1" / "x"), "a dot one");
    const auto registry = nlohmann::json::parse(read_file(h.data() / "componments.json"));
    // Its registry record also holds the second entry's digest.
    EXPECT_EQ(registry["a"]["md5"], entries[1].md5);
    EXPECT_EQ(registry["a.1"]["path"], (h.components() / "a.1").string());
}

TEST(SafeInstallation, RolesThatDifferOnlyInLetterCaseFailTheRunBeforeAnythingIsWritten) {
    struct Case {
        std::string first, second;
    };
    // One mixed-case pair and one fully upper-case pair.
    for (const auto& c : std::vector<Case>{{"Plug", "plug"}, {"codecs", "CODECS"}}) {
        Harness h;
        auto entries = h.release.components();
        entries[0].role = c.first;
        entries[1].role = c.second;
        h.publish(h.release.feed(entries));
        RecordingSink sink;
        ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));
        EXPECT_EQ(failure(sink),
                  fmt::format("Component roles \"{}\" and \"{}\" differ only in letter case", c.first, c.second));
        // Refused before the data folder is created.
        EXPECT_FALSE(fs::exists(h.data()));
    }
}

TEST(SafeInstallation, AStaleLinkAtTheLockFileIsReplacedAndItsTargetNeverCreated) {
    Harness h;
    h.publish(h.release.feed(h.release.components()));
    fs::create_directories(h.data());
    const fs::path target = h.box.root() / "created-through-the-link";
    // A link at installer.lock pointing to a path that does not exist.
    fs::create_symlink(target, h.data() / "installer.lock");
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings, {}));

    EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
    // The lock was not created through the link.
    EXPECT_FALSE(fs::exists(target));
    // The link itself was replaced, so the lock file is no longer a link.
    EXPECT_FALSE(fs::is_symlink(h.data() / "installer.lock"));
}

TEST(SafeInstallation, AFeedOutOfReachStillRepairsASwapThatAKilledRunLeftHalfDone) {
    Harness h;
    const fs::path apps = h.box.home() / "Applications";
    // Killed after the bundle was moved aside and before the new one went in.
    write_file(apps / ".Olvenna.app.previous-9-1" / "Contents" / "Info.plist", "old bundle");
    write_file(apps / ".Olvenna.app.staging-9-0" / "Olvenna.app" / "Contents" / "Info.plist", "new bundle");
    write_file(h.data() / "componments.json", "{}");
    // One entry: the staged bundle, its place and where the old bundle was moved aside, plus the
    // registry's old and new text.
    swap::Journal journal{
        .entries = {{.staged = apps / ".Olvenna.app.staging-9-0" / "Olvenna.app",
                     .place = apps / "Olvenna.app",
                     .asides = {{.place = apps / "Olvenna.app", .aside = apps / ".Olvenna.app.previous-9-1"}}}},
        .registry_file = h.data() / "componments.json",
        .registry_old = "{}",
        .registry_new = "{\"codecs\":{}}"};
    ASSERT_TRUE(swap::write_journal(h.data() / std::string(JOURNAL_FILE), journal));
    AppInfo info = h.app_info();
    // Nothing is expected to answer on port 1, so reading the feed fails.
    info.feedUrl = "http://127.0.0.1:1/latest-mac.yml";
    RecordingSink sink;

    ASSERT_TRUE(install(info, sink, h.settings, {}));

    // The repair happens even though the run fails at its feed.
    EXPECT_THAT(failure(sink), ::testing::StartsWith("Failed to parse yml"));
    EXPECT_EQ(read_file(apps / "Olvenna.app" / "Contents" / "Info.plist"), "old bundle");
    // The old bundle is back in place, and both the aside and the staging folders are gone.
    EXPECT_EQ(listing(apps), "Olvenna.app D\nOlvenna.app/Contents D\nOlvenna.app/Contents/Info.plist F old bundle\n");
    // The registry is rolled back to registry_old, and the journal is deleted afterwards.
    EXPECT_EQ(read_file(h.data() / "componments.json"), "{}");
    EXPECT_FALSE(fs::exists(h.data() / std::string(JOURNAL_FILE)));
}

}  // namespace
}  // namespace larkwell::install
