// The bug-report configuration request and the error report upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "net/http_client.h"
#include "report/bug_report_config.h"
#include "report/error_report.h"
#include "report/multipart_form.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "system/platform.h"

namespace larkwell::report {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::EnvVar;
using larkwell::testing::HttpServer;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;

TEST(FormUrlencode, KeepsTheUnreservedSetAndTurnsSpacesIntoPlus) {
    EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(form_urlencode("my app.installer"), "my+app.installer");
    EXPECT_EQ(form_urlencode("a&b=c/~+é"), "a%26b%3Dc%2F%7E%2B%C3%A9");
    EXPECT_EQ(form_urlencode(""), "");
}

TEST(BugReportConfigBody, AcceptsOnlyAWellFormedObjectWithBothKeys) {
    struct Case {
        std::string body;
        bool valid;
    };
    const Case cases[] = {
        {R"({"version":2,"server_url":"https://r/x"})", true},
        {R"( {"server_url":"u","version":1,"extra":[1,{"version":3}]} )", true},
        {R"({"version":4294967295,"server_url":"u"})", true},
        {R"({"version":4294967296,"server_url":"u"})", false},
        {R"({"version":2,"version":2,"server_url":"u"})", false},
        {R"({"version":2,"server_url":"u"} x)", false},
        {R"({"version":-2,"server_url":"u"})", false},
        {R"({"version":2.5,"server_url":"u"})", false},
        {R"({"version":2,"server_url":5})", false},
        {R"({"version":2})", false},
        {R"({"server_url":"u"})", false},
        {R"([2,"u"])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bug_report_config(c.body).has_value(), c.valid) << c.body;
    EXPECT_EQ(parse_bug_report_config(R"({"server_url":"u","version":2})")->server_url, "u");
}

struct Server {
    HttpServer server;
    Settings settings = build_settings();
    Server() { settings.bugreport_origin = server.base_url(); }
    void answer(int status, std::string body) {
        server.route("/bugreport/BugReport.php",
                     [status, body](const Request&) { return Reply::text(status, body, "application/json"); });
    }
};

TEST(BugReportConfig, AsksWithTheFormEncodedIdentityAndStoresTheAddress) {
    Server s;
    s.answer(200, R"({"version": 2, "server_url": "https://reports.example/up", "more": true})");
    ReportAddress address;
    const log::LogCapture capture;

    ASSERT_TRUE(start_bug_report_config_task("my app", "1.1.5", address, s.settings).wait());

    EXPECT_EQ(address.url, "https://reports.example/up");
    const auto requests = s.server.requests_for("/bugreport/BugReport.php");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "appIdentifier=my+app.installer&versionNubmer=1.1.5&reqType=getconfig");
    EXPECT_NE(requests[0].user_agent().value_or(""), std::string(net::USER_AGENT));
    EXPECT_THAT(capture.messages(),
                ::testing::ElementsAre("start get bug report config, my app.installer, 1.1.5",
                                       "get report url: https://reports.example/up", "success get bug report config"));
}

TEST(BugReportConfig, LeavesTheAddressEmptyForAnErrorStatusOrAnUnusableAnswer) {
    const std::pair<int, std::string> answers[] = {
        {500, R"({"version":2,"server_url":"u"})"},
        {200, R"({"version":1,"server_url":"u"})"},
        {200, R"({"version":2,"server_url":""})"},
    };
    for (const auto& [status, body] : answers) {
        Server s;
        s.answer(status, body);
        ReportAddress address;
        const log::LogCapture capture;
        ASSERT_TRUE(start_bug_report_config_task("app", "", address, s.settings).wait());
        EXPECT_EQ(address.url, "");
        EXPECT_TRUE(capture.contains("Failed to get bug report config")) << body;
        EXPECT_FALSE(capture.contains("success get bug report config"));
    }
}

TEST(CompressFile, WritesOneGzipMemberWithoutNameAndTimeForUnknownSystem) {
    TempDir temp;
    const std::string content = std::string(5000, 'a') + "log line\n";
    write_file(temp / "x.log", content);
    auto bytes = compress_file_to_bytes(temp / "x.log");
    ASSERT_TRUE(bytes);
    ASSERT_GE(bytes->size(), 18u);
    EXPECT_EQ(bytes->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(larkwell::testing::gunzip(*bytes), content);
    EXPECT_FALSE(compress_file_to_bytes(temp / "missing.log"));
}

struct ReportHarness {
    TempDir temp;
    EnvVar home{"HOME", temp.path().string()};
    EnvVar state{"XDG_STATE_HOME", (temp.path() / "state").string()};
    HttpServer server;
    Settings settings = build_settings();
    std::vector<Request> uploads() const { return server.requests_for("/upload"); }
};

TEST(ErrorReport, PostsTheFieldsInOrderWithTheGzippedLogAndAFreshGuid) {
    ReportHarness h;
    h.settings.report_email = "nobody@example.test";
    const fs::path log_file = sys::log_file_path("com.x.app.installer", "Demo Installer");
    write_file(log_file, "line one\nline two\n");
    h.server.route("/upload", [](const Request&) { return Reply::text(201, "created"); });
    const log::LogCapture capture;

    ASSERT_TRUE(report_error_to_server(h.server.url("/upload"), log_file, "com.x.app", "Demo", "1.1.5", h.settings));
    ASSERT_TRUE(report_error_to_server(h.server.url("/upload"), log_file, "com.x.app", "Demo", "1.1.5", h.settings));

    ASSERT_EQ(h.uploads().size(), 2u);
    std::vector<std::string> guids;
    for (const auto& request : h.uploads()) {
        const auto fields =
            larkwell::testing::parse_multipart(request.header("Content-Type").value_or(""), request.body);
        ASSERT_EQ(fields.size(), 9u);
        std::vector<std::pair<std::string, std::string>> texts;
        for (std::size_t i = 0; i < 8; ++i) texts.emplace_back(fields[i].name, fields[i].value);
        const std::string guid = fields[6].value;
        EXPECT_THAT(texts, ::testing::ElementsAre(std::pair<std::string, std::string>("app_id", "com.x.app.installer"),
                                                  std::pair<std::string, std::string>("app_detail_name", "Demo"),
                                                  std::pair<std::string, std::string>("app_version", "1.1.5"),
                                                  std::pair<std::string, std::string>("email", "nobody@example.test"),
                                                  std::pair<std::string, std::string>("error_code", "9999"),
                                                  std::pair<std::string, std::string>("os_type", "mac"),
                                                  std::pair<std::string, std::string>("guid", guid),
                                                  std::pair<std::string, std::string>("uid", "00:00:00:00:00:00")));
        EXPECT_EQ(guid.size(), 36u);
        EXPECT_EQ(fields[8].name, "upload1");
        EXPECT_EQ(fields[8].filename, guid + "-mac.zip");
        EXPECT_EQ(larkwell::testing::gunzip(fields[8].value), "line one\nline two\n");
        guids.push_back(guid);
    }
    EXPECT_NE(guids[0], guids[1]);
    EXPECT_THAT(
        capture.messages(),
        ::testing::ElementsAre("log path is " + log::quoted(log_file.string()), "report data sent successfully!",
                               "log path is " + log::quoted(log_file.string()), "report data sent successfully!"));
}

TEST(ErrorReport, SendsNothingWithoutALogFileAndLogsAnErrorStatus) {
    ReportHarness h;
    h.server.route("/upload", [](const Request&) { return Reply::text(500, "no"); });
    const fs::path log_file = sys::log_file_path("com.x.app.installer", "Demo Installer");
    ASSERT_TRUE(report_error_to_server(h.server.url("/upload"), log_file, "com.x.app", "Demo", "", h.settings));
    ASSERT_TRUE(report_error_to_server(h.server.url("/upload"), "", "com.x.app", "Demo", "", h.settings));
    EXPECT_EQ(h.server.request_count(), 0u);

    write_file(log_file, "x");
    const log::LogCapture capture;
    ASSERT_TRUE(report_error_to_server(h.server.url("/upload"), log_file, "com.x.app", "Demo", "", h.settings));
    EXPECT_TRUE(capture.contains("Failed to send form data: 500"));
}

}  // namespace
}  // namespace larkwell::report
