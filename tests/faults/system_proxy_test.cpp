// The installer with no proxy variable on a GNOME desktop whose proxy
// settings send it through a proxy, as a user starts it: silent, from its
// bundle, the feed on a loopback server given on its command line. The
// desktop's settings are made for each test (GLib's keyfile backend in the
// sandbox's XDG_CONFIG_HOME, a GNOME session); the proxy is Debian's
// tinyproxy, a real forwarding proxy. https (the build profile's
// configuration and bug-report servers) is sent to a loopback port where
// nothing listens, by the settings themselves, so nothing leaves the machine,
// except in the broken-script cases, which must go direct.
//
// The feed is served on 127.0.0.1 and the archives on "localhost", so that
// the settings can treat the two hosts differently.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fault_world.h"
#include "support/child_process.h"
#include "support/tinyproxy.h"

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_INSTALLER_EXE

using ::testing::HasSubstr;
using ::testing::Not;

// A GNOME session with `keyfile` as its settings, for the installer
// processes started while it lives.
class GnomeDesktop {
public:
    GnomeDesktop(const Sandbox& box, const std::string& keyfile) {
        testing::write_file(box.home() / ".config/glib-2.0/settings/keyfile", keyfile);
        for (auto [name, value] :
             std::vector<std::pair<const char*, std::optional<std::string>>>{{"GSETTINGS_BACKEND", "keyfile"},
                                                                             {"DESKTOP_SESSION", "gnome"},
                                                                             {"XDG_CURRENT_DESKTOP", "GNOME"},
                                                                             {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                                                                             {"GSETTINGS_SCHEMA_DIR", std::nullopt},
                                                                             {"GIO_USE_VFS", "local"}})
            env_.push_back(std::make_unique<EnvVar>(name, value));
    }

private:
    std::vector<std::unique_ptr<EnvVar>> env_;
};

std::string manual_settings(const std::string& http_host, int http_port, const std::string& ignored) {
    return fmt::format(
        "[system/proxy]\nmode='manual'\nignore-hosts=['{}']\n\n"
        "[system/proxy/http]\nhost='{}'\nport={}\n\n"
        "[system/proxy/https]\nhost='127.0.0.1'\nport=1\n",
        ignored, http_host, http_port);
}

std::string auto_settings(const std::string& script_url) {
    return fmt::format("[system/proxy]\nmode='auto'\nautoconfig-url='{}'\nignore-hosts=@as []\n", script_url);
}

// The world with its feed naming archives on "localhost" (same server).
struct SplitWorld {
    explicit SplitWorld(const Release& release) : world(release) {
        const auto on_localhost = [&](const std::string& name) {
            return fmt::format("http://localhost:{}{}", world.downloads.port(), World::file_path(name));
        };
        std::map<std::string, std::string> urls{{"installer", on_localhost(release.app_archive_name)}};
        for (const auto& c : release.components) urls[c.role] = on_localhost(c.archive_name);
        feed = release.feed_text(urls);
        world.downloads.route(std::string(World::FEED_PATH), [this](const testing::Request&) {
            return testing::Reply::text(200, feed, "text/yaml; charset=utf-8");
        });
    }
    std::string feed_url() const { return world.downloads.url(World::FEED_PATH); }
    std::vector<testing::Request> feed_requests() const { return world.downloads.requests_for(World::FEED_PATH); }
    std::vector<testing::Request> archive_requests() const {
        std::vector<testing::Request> out;
        for (const auto& r : world.downloads.requests())
            if (r.path.starts_with("/release/") && r.path != World::FEED_PATH) out.push_back(r);
        return out;
    }

    World world;
    std::string feed;
};

struct InstallerRun {
    int status = -1;
    std::string output;  // standard output and error: the log lines and the events
};

InstallerRun run_silent(const Sandbox& box, const std::string& feed_url) {
    const pid_t child =
        testing::start_process({LARKWELL_INSTALLER_EXE, "--silent", "--feed-url", feed_url}, box.home() / "output");
    InstallerRun run;
    run.status = child > 0 ? testing::wait_for_exit(child) : -2;
    run.output = testing::read_file(box.home() / "output");
    return run;
}

void expect_installed(const Sandbox& box, const Release& release, const InstallerRun& run) {
    ASSERT_EQ(run.status, 0) << run.output;
    std::string why;
    EXPECT_TRUE(fs::exists(installed_app_path(box))) << run.output;
    EXPECT_FALSE(holds_wrong_bytes(box, release, &why)) << why;
}

std::size_t forwarded(const std::vector<testing::Request>& requests) {
    return static_cast<std::size_t>(std::ranges::count_if(requests, &testing::Tinyproxy::forwarded));
}

// Each case installs the small release over an old copy, with Debian's
// tinyproxy as the proxy the desktop's settings may name.
class SystemProxyInstall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.running()) << proxy.why(); }

    const Release& release = small_release();
    testing::Tinyproxy proxy;
};

TEST_F(SystemProxyInstall, AManualProxyCarriesTheRequestsAndAnIgnoredHostGoesDirect) {
    Sandbox box(WITH_OLD_COPY);
    SplitWorld split(release);
    GnomeDesktop desktop(box, manual_settings("127.0.0.1", proxy.port(), "127.0.0.1"));

    const InstallerRun run = run_silent(box, split.feed_url());

    expect_installed(box, release, run);
    ASSERT_FALSE(split.archive_requests().empty());
    EXPECT_EQ(forwarded(split.archive_requests()), split.archive_requests().size()) << "archives went around the proxy";
    EXPECT_EQ(forwarded(split.feed_requests()), 0u) << "the ignored host went through the proxy";
    EXPECT_THAT(run.output, HasSubstr("use system proxy: http://" + proxy.host_port() + " for localhost"));
    EXPECT_THAT(run.output, HasSubstr("the system proxy settings say direct for 127.0.0.1"));
}

TEST_F(SystemProxyInstall, AnAutoConfigScriptSendsTheFeedDirectAndTheArchivesThroughTheFirstProxyThatAnswers) {
    Sandbox box(WITH_OLD_COPY);
    SplitWorld split(release);
    split.world.downloads.serve_bytes("/proxy.pac",
                                      fmt::format(R"(function FindProxyForURL(url, host) {{
    if (url.substring(0, 6) == "https:") return "PROXY 127.0.0.1:1";
    if (host == "localhost") return "PROXY 127.0.0.1:1; PROXY {}; DIRECT";
    return "DIRECT";
}}
)",
                                                  proxy.host_port()),
                                      testing::FileOptions::typed("application/x-ns-proxy-autoconfig"));
    GnomeDesktop desktop(box, auto_settings(split.world.downloads.url("/proxy.pac")));

    const InstallerRun run = run_silent(box, split.feed_url());

    expect_installed(box, release, run);
    ASSERT_FALSE(split.archive_requests().empty());
    EXPECT_EQ(forwarded(split.archive_requests()), split.archive_requests().size()) << "archives went around the proxy";
    EXPECT_EQ(forwarded(split.feed_requests()), 0u) << "the feed went through the proxy";
    EXPECT_THAT(run.output, HasSubstr("use system proxy: http://127.0.0.1:1, http://" + proxy.host_port() +
                                      ", DIRECT for localhost"));
    EXPECT_THAT(run.output, HasSubstr("system proxy http://127.0.0.1:1 for localhost cannot be reached"));
    EXPECT_THAT(run.output, HasSubstr("the system proxy settings say direct for 127.0.0.1"));
}

TEST_F(SystemProxyInstall, ABrokenAutoConfigScriptIsWarnedAndEveryRequestGoesDirect) {
    // Each script would send the archives through the proxy if it worked.
    const std::string good_part = fmt::format("if (host == \"localhost\") return \"PROXY {}\";", proxy.host_port());
    struct Case {
        std::string name;
        std::optional<testing::Reply> reply;  // nullopt: nothing at the script's URL
        std::string warning;                  // empty: the run goes direct without a warning
    };
    testing::Reply hanging = testing::Reply::text(200, "function FindProxyForURL(url, host) { " + good_part + " }");
    hanging.delivery = testing::Delivery::hanging();
    const std::vector<Case> cases{
        {"a missing script", testing::Reply::text(404, "not here"), "cannot be used: the server answered 404"},
        {"a script over 1 MiB",
         testing::Reply::text(
             200, "function FindProxyForURL(url, host) { " + good_part + " }\n" + std::string(1024 * 1024, '/')),
         "cannot be used: larger than 1048576 bytes"},
        {"a script that never arrives", hanging, "cannot be used: Timeout was reached"},
        {"an unreachable script", std::nullopt, "cannot be used: Couldn't connect"},
        // libproxy answers direct for these and does not say why.
        {"a script that throws",
         testing::Reply::text(200,
                              "function FindProxyForURL(url, host) { throw new Error('broken'); " + good_part + " }"),
         ""},
        {"a script that answers garbage",
         testing::Reply::text(200,
                              "function FindProxyForURL(url, host) { " +
                                  fmt::format("if (host == \"localhost\") return \"GO {} NOW\";", proxy.host_port()) +
                                  " return 42; }"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box(WITH_OLD_COPY);
        SplitWorld split(release);
        if (c.reply)
            split.world.downloads.route("/proxy.pac", [reply = *c.reply](const testing::Request&) { return reply; });
        const std::string script_url =
            c.reply ? split.world.downloads.url("/proxy.pac") : "http://127.0.0.1:1/proxy.pac";
        GnomeDesktop desktop(box, auto_settings(script_url));

        const InstallerRun run = run_silent(box, split.feed_url());

        expect_installed(box, release, run);
        EXPECT_EQ(forwarded(split.world.downloads.requests()), 0u);
        if (!c.warning.empty()) {
            EXPECT_THAT(run.output, HasSubstr("[WARN][larkwell] system proxy settings not used for localhost: the "
                                              "proxy auto-config script " +
                                              script_url + " " + c.warning));
            EXPECT_THAT(run.output, HasSubstr("; going direct"));
        }
        EXPECT_THAT(run.output, Not(HasSubstr("use system proxy:")));
    }
}

TEST_F(SystemProxyInstall, AProxyVariableWinsOverTheDesktopsSettings) {
    Sandbox box(WITH_OLD_COPY);
    SplitWorld split(release);
    GnomeDesktop desktop(box, manual_settings("127.0.0.1", proxy.port(), "none.example"));
    // https only: http URLs go direct, whatever the desktop says.
    EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");

    const InstallerRun run = run_silent(box, split.feed_url());

    expect_installed(box, release, run);
    EXPECT_EQ(forwarded(split.world.downloads.requests()), 0u);
    EXPECT_THAT(run.output, HasSubstr("use https proxy: http://127.0.0.1:1"));
    EXPECT_THAT(run.output, Not(HasSubstr("system proxy")));
}

#endif

}  // namespace
}  // namespace larkwell::faults_test
