// Whole installations in-process against the loopback server, in a sandboxed
// home: the install command, the run, every component kind, the registry,
// events, log lines, and the failure paths.
#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "install/install_command.h"
#include "install/run_install.h"
#include "report/multipart_form.h"
#include "sandbox.h"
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

const std::string CONFIG_PATH = "/config/mac/video/vantrel/olvenna/latest-mac.yml";

struct Entry {
    std::string role, file, md5;
    std::uint64_t size;
};

// A small release: the application archive and two components (zip and 7z).
struct Release {
    fs::path dir;
    fs::path app, node_modules, codecs;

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
    std::uint64_t size(const fs::path& f) const { return fs::file_size(f); }
    std::vector<Entry> components() const {
        return {{"node_modules", "node_modules-1.0.0.zip", test::md5_hex(node_modules), size(node_modules)},
                {"codecs", "codecs-2.1.0.7z", test::sha512_base64(codecs), size(codecs)}};
    }
    // The feed; `url_prefix` goes before each file name ("" = relative).
    std::string feed(const std::vector<Entry>& entries, const std::string& url_prefix = "") const {
        std::string text = "version: 1.0.0\nfiles:\n  - url: " + url_prefix + "Olvenna-1.0.0.zip\n    sha512: " +
                           test::sha512_base64(app) + "\n    size: " + std::to_string(size(app)) +
                           "\ncomponments:\n";
        for (const auto& e : entries) {
            text += "  - role: \"" + e.role + "\"\n    version: 1.0.0\n    url: " + url_prefix + e.file +
                    "\n    md5: \"" + e.md5 + "\"\n    size: " + std::to_string(e.size) + "\n";
        }
        return text;
    }
};

struct Harness {
    Sandbox box;
    HttpServer server;
    Settings settings = build_settings();
    Release release{box, box.work("release")};

    Harness() {
        settings.config_origin = server.base_url();
        settings.bugreport_origin = server.base_url();
        server.serve_dir("/release", release.dir);
        server.route("/bugreport/BugReport.php", [](const Request&) { return Reply::text(500, "down"); });
    }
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
    fs::path data() const { return box.data_dir("Olvenna"); }
    fs::path components() const { return data() / "com.olvenna.vantrel"; }
};

TEST(Installation, InstallsTheApplicationAndItsComponentsAndReportsEveryState) {
    Harness h;
    auto entries = h.release.components();
    const std::string real_md5 = entries[0].md5;
    entries[0].md5 = "ffffffffffffffffffffffffffffffff";  // wrong in the feed, right on the configuration server
    h.publish(h.release.feed(entries));
    h.server.route(CONFIG_PATH, [&](const Request&) {
        return Reply::text(200, h.release.feed(h.release.components()));
    });
    write_file(h.box.system_apps() / "Olvenna.app" / "old", "old");
    AppInfo info = h.app_info();
    const std::string feed_url = info.feedUrl;
    info.feedUrl = "https://feed.invalid/latest-mac.yml";  // replaced by FEED_URL
    const EnvVar feed_env("FEED_URL", feed_url);
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(info, sink, h.settings));

    // The application, the components and the registry.
    EXPECT_TRUE(fs::exists(h.box.home() / "Applications" / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna"));
    EXPECT_FALSE(fs::exists(h.box.system_apps() / "Olvenna.app"));
    EXPECT_EQ(read_file(h.components() / "node_modules.asar"), "asar bytes");
    EXPECT_EQ(read_file(h.components() / "codecs" / "VERSION"), "demo codec 2.1.0");
    const std::string dir = h.components().string();
    EXPECT_EQ(read_file(h.data() / "componments.json"),
              "{\"node_modules\":{\"role\":\"node_modules\",\"version\":\"1.0.0\",\"size\":" +
                  std::to_string(entries[0].size) + ",\"md5\":\"" + real_md5 + "\",\"path\":\"" + dir +
                  "/node_modules.asar\"},\"codecs\":{\"role\":\"codecs\",\"version\":\"1.0.0\",\"size\":" +
                  std::to_string(entries[1].size) + ",\"md5\":\"" + entries[1].md5 + "\",\"path\":\"" + dir +
                  "/codecs\"}}");
    EXPECT_TRUE(fs::is_directory(h.data() / "installer-cache"));
    EXPECT_TRUE(fs::is_empty(h.data() / "installer-cache"));

    // The events, in order.
    const auto events = sink.events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events.front().payload.dump(), R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
    EXPECT_EQ(events[1].payload.dump(), R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})");
    const std::uint64_t total = h.release.size(h.release.app) + entries[0].size + entries[1].size;
    std::size_t i = 2;
    double last_progress = -1;
    for (; i < events.size() && events[i].payload["state"] == "Downloading"; ++i) {
        EXPECT_EQ(events[i].payload["total_bytes"], total);
        EXPECT_TRUE(events[i].payload["role"].is_null());
        last_progress = events[i].payload["progress"].get<double>();
        EXPECT_LE(last_progress, 100.0);
    }
    EXPECT_DOUBLE_EQ(last_progress, 100.0);
    ASSERT_EQ(events.size() - i, 4u);
    EXPECT_EQ(events[i].payload["role"], "node_modules");
    EXPECT_EQ(events[i].payload["progress"], 0.0);
    EXPECT_EQ(events[i + 1].payload["role"], "codecs");
    EXPECT_DOUBLE_EQ(events[i + 1].payload["progress"].get<double>(),
                     static_cast<double>(entries[0].size) / static_cast<double>(entries[0].size + entries[1].size) *
                         90.0);
    EXPECT_EQ(events[i + 2].payload.dump(),
              R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})");
    EXPECT_EQ(events[i + 3].name, "install_finished");
    EXPECT_EQ(events[i + 3].payload.dump(), R"({"error":false,"message":null})");

    // The log.
    const auto messages = capture.messages(log::MAIN);
    EXPECT_THAT(messages, ::testing::Contains("install video/vantrel/olvenna, name: Olvenna, com.olvenna.vantrel, feed " +
                                              feed_url));
    EXPECT_THAT(messages, ::testing::IsSupersetOf({std::string("get config finish, version: 1.0.0"),
                                                   "total download size: " + std::to_string(total),
                                                   std::string("Download finished"),
                                                   std::string("write components.json"),
                                                   std::string("installer completed")}));
    EXPECT_THAT(messages, ::testing::Contains("node_modules get md5 from alternate url: " + real_md5));
}

TEST(Installation, AComponentThatCannotBeObtainedFailsTheRunBeforeAnythingIsUnpacked) {
    Harness h;
    auto entries = h.release.components();
    entries.push_back({"fonts", "fonts-missing.zip", "", 10});
    h.publish(h.release.feed(entries));
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings));

    EXPECT_THAT(sink.finished(), ::testing::ElementsAre(nlohmann::ordered_json::parse(
                                     R"({"error":true,"message":"Download failed: fonts: download error: status 404"})")));
    for (const auto& state : sink.states()) EXPECT_NE(state["state"], "Installing");
    EXPECT_TRUE(fs::is_empty(h.components()));
    EXPECT_TRUE(fs::exists(h.data() / "installer-cache" / "olvenna-1.0.0.zip"));
    EXPECT_TRUE(fs::exists(h.data() / "installer-cache" / "codecs-2.1.0.7z"));
    EXPECT_FALSE(fs::exists(h.data() / "componments.json"));
    EXPECT_TRUE(capture.contains("Download finished"));
    EXPECT_TRUE(capture.contains("failed to install app: Download failed: fonts: download error: status 404"));
    EXPECT_FALSE(fs::exists(h.box.home() / "Applications"));
}

TEST(Installation, ACorruptApplicationArchiveFailsWithThe7zExitCode) {
    Harness h;
    write_file(h.release.app, std::string("PK\x03\x04", 4) + std::string(60, 'x'));
    h.publish(h.release.feed(h.release.components()));
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings));

    EXPECT_THAT(sink.finished(), ::testing::ElementsAre(nlohmann::ordered_json::parse(
                                     R"j({"error":true,"message":"exec 7z error, error code Some(2)"})j")));
    EXPECT_TRUE(fs::exists(h.components() / "node_modules.asar"));
    EXPECT_TRUE(fs::exists(h.data() / "installer-cache" / "olvenna-1.0.0.zip"));
}

TEST(Installation, RefusesRolesAndNamesThatWouldLeaveTheirFolderBeforeWritingAnything) {
    for (const std::string role : {"..", "../evil", ".", "a/b", ""}) {
        Harness h;
        auto entries = h.release.components();
        entries[1].role = role;
        h.publish(h.release.feed(entries));
        RecordingSink sink;
        ASSERT_TRUE(install(h.app_info(), sink, h.settings));
        const auto finished = sink.finished();
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0]["message"], "Invalid component role: " + log::quoted(role));
        EXPECT_FALSE(fs::exists(h.data())) << role;
        EXPECT_TRUE(h.server.requests_for("/release/codecs-2.1.0.7z").empty());
    }
    Harness h;
    h.publish(h.release.feed(h.release.components()));
    AppInfo info = h.app_info();
    info.name = "../Olvenna";
    RecordingSink sink;
    ASSERT_TRUE(install(info, sink, h.settings));
    EXPECT_EQ(sink.finished().at(0)["message"], "Invalid application name: \"../Olvenna\"");
}

TEST(Installation, RefusesToStartWithoutFreeSpaceForTheRelease) {
    Harness h;
    auto entries = h.release.components();
    entries[1].size = std::uint64_t{1} << 62;
    h.publish(h.release.feed(entries));
    RecordingSink sink;
    ASSERT_TRUE(install(h.app_info(), sink, h.settings));
    const std::string message = sink.finished().at(0)["message"];
    EXPECT_THAT(message, ::testing::StartsWith("Not enough free space in " +
                                               log::quoted((h.data() / "installer-cache").string())));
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
    sys::set_executable_path_for_testing(macos / "Olvenna Installer");
    const fs::path application = setup / "application";
    fs::create_directories(application);
    for (const auto& f : {h.release.app, h.release.node_modules, h.release.codecs})
        fs::copy_file(f, application / f.filename());
    write_file(application / "latest-mac.yml", h.release.feed(h.release.components(), "https://dl.example/"));
    RecordingSink sink;
    const log::LogCapture capture;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings));

    EXPECT_EQ(sink.finished().at(0).dump(), R"({"error":false,"message":null})");
    EXPECT_TRUE(capture.contains("offline mode, use local yml " + (application / "latest-mac.yml").string()));
    EXPECT_TRUE(fs::exists(h.box.home() / "Applications" / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna"));
    EXPECT_EQ(read_file(h.components() / "codecs" / "VERSION"), "demo codec 2.1.0");
    EXPECT_TRUE(h.server.requests_for("/release/latest-mac.yml").empty());
    EXPECT_TRUE(fs::exists(application / "Olvenna-1.0.0.zip"));  // copied, the original stays
}

TEST(InstallCommand, UploadsTheCompressedLogWhenARunFailsAfterTheReportAddressArrived) {
    Harness h;
    const fs::path log_file = sys::log_file_path("com.olvenna.vantrel.installer", "Olvenna Installer");
    ASSERT_TRUE(log::configure(log_file, log::Level::info, false));
    const log::LogCapture capture;
    h.server.route("/bugreport/BugReport.php", [&](const Request&) {
        return Reply::text(200, R"({"version":2,"server_url":")" + h.server.url("/upload") + "\"}");
    });
    std::promise<Request> upload;
    h.server.route("/upload", [&](const Request& r) {
        upload.set_value(r);
        return Reply::text(201, "ok");
    });
    // The feed answers only once the report address is stored.
    h.server.route("/release/latest-mac.yml", [&](const Request&) {
        test::wait_until([&] { return capture.contains("success get bug report config"); });
        return Reply::text(404, "gone");
    });
    RecordingSink sink;

    ASSERT_TRUE(install(h.app_info(), sink, h.settings));
    log::shutdown();

    EXPECT_TRUE(capture.contains("report error to " + h.server.url("/upload")));
    EXPECT_TRUE(capture.contains("report data sent successfully!"));
    ASSERT_EQ(sink.finished().size(), 1u);
    EXPECT_EQ(sink.finished().at(0)["error"], true);
    // The reader's reason follows: the error page is not a feed document.
    EXPECT_TRUE(sink.finished().at(0)["message"].get<std::string>().starts_with("Failed to parse yml: invalid type: "))
        << sink.finished().at(0).dump();
    const Request request = upload.get_future().get();
    const auto fields = larkwell::testing::parse_multipart(request.header("Content-Type").value_or(""), request.body);
    ASSERT_EQ(fields.size(), 9u);
    const std::string names[] = {"app_id", "app_detail_name", "app_version", "email", "error_code",
                                 "os_type", "guid", "uid", "upload1"};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(fields[i].name, names[i]);
    EXPECT_EQ(fields[0].value, "com.olvenna.vantrel.installer");
    EXPECT_EQ(fields[8].filename, fields[6].value + "-mac.zip");
    const auto log_text = larkwell::testing::gunzip(fields[8].value);
    ASSERT_TRUE(log_text);
    EXPECT_TRUE(read_file(log_file).starts_with(*log_text));
    EXPECT_THAT(*log_text, ::testing::HasSubstr("failed to install app: Failed to parse yml"));
}

TEST(InstallCommand, TurnsAwayASecondInstallWhileOneRunsAndAcceptsOneAfterIt) {
    Harness h;
    std::promise<void> release_feed;
    std::shared_future<void> released = release_feed.get_future().share();
    std::atomic<int> feed_requests{0};
    h.server.route("/release/latest-mac.yml", [&](const Request&) {
        ++feed_requests;
        released.wait();
        return Reply::text(404, "gone");
    });
    RecordingSink first_sink;
    auto first = std::async(std::launch::async, [&] { return install(h.app_info(), first_sink, h.settings); });
    ASSERT_TRUE(test::wait_until([&] { return feed_requests.load() > 0; }));

    RecordingSink second_sink;
    const log::LogCapture capture;
    EXPECT_FALSE(install(h.app_info(), second_sink, h.settings));
    EXPECT_TRUE(second_sink.events().empty());
    EXPECT_FALSE(capture.contains("args: []"));

    release_feed.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(first_sink.finished().size(), 1u);

    RecordingSink third_sink;
    EXPECT_TRUE(install(h.app_info(), third_sink, h.settings));
    EXPECT_EQ(third_sink.finished().size(), 1u);
}

}  // namespace
}  // namespace larkwell::install
