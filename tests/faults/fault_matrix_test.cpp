// The fault matrix: whole installations against download, configuration and
// bug-report servers that misbehave in one way each. Every scenario states its
// outcome: a verified installation (every installed byte as released, the
// registry right) or the given failure with nothing installed, the old copy
// kept and no registry. Random offsets come from the scenario's seed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "download/piece_plan.h"
#include "fault_world.h"
#include "support/http_proxy.h"

namespace larkwell::faults_test {
namespace {

using testing::Delivery;
using testing::Fault;
using testing::FaultPlan;
using testing::FileOptions;
using testing::Reply;
using testing::Request;
namespace faults = testing::faults;

// The pieces are inclusive first-last byte pairs; the resumption check below relies on this by
// testing start > first and start <= last.
std::vector<std::pair<std::uint64_t, std::uint64_t>> parts_of(const std::string& bytes) {
    return download::plan_pieces(bytes.size()).pieces;
}

// A fault given to the first request of every piece of `bytes`.
FaultPlan in_every_part(const std::string& bytes, faults::PartFault fault) {
    // The plan faults the first request for each of these pieces of `bytes` and serves every later
    // request normally.
    return faults::once_per_part(parts_of(bytes), bytes.size(), std::move(fault));
}

void serve_feed(World& world, std::string text) {
    world.downloads.route(std::string(World::FEED_PATH),
                          [text = std::move(text)](const Request&) { return Reply::text(200, text, "text/yaml"); });
}

// The same bytes with one byte changed at a seeded offset.
std::shared_ptr<const std::string> corrupted(const std::string& bytes, Scenario& scenario) {
    // The work is done on a copy, so the release's own bytes stay intact for the verification that
    // compares against them.
    std::string copy = bytes;
    // XOR with 0x20 flips one bit, so the chosen byte always differs from the original (for
    // example 'a' becomes 'A'). The offset comes from the seed, so a failing run can be repeated.
    copy[scenario.between(0, copy.size() - 1)] ^= 0x20;
    return std::make_shared<const std::string>(std::move(copy));
}

std::string garbage(Scenario& scenario, std::size_t size) {
    std::string out(size, '\0');
    // Each byte is drawn from 0 to 255, so the body is arbitrary binary rather than anything a
    // YAML parser could accept.
    for (auto& c : out) c = static_cast<char>(scenario.between(0, 255));
    return out;
}

// ------------------------------------------------------------ dropped connections

TEST(FaultMatrix, ConnectionsDroppedAtRandomOffsetsInEveryPartResumeToAVerifiedInstallation) {
    const Release& release = big_release();
    Scenario scenario("dropped once in every part");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    // At least three pieces are needed so that "every part" covers middle pieces, not only the
    // first and the last.
    ASSERT_GE(parts_of(*release.app_archive).size(), 3u);
    // The break point lies between 1 and length-1: at least one byte of the part arrives and at
    // least one is missing, so every break forces a resumption inside the part. This needs a
    // length of at least 2.
    const auto break_somewhere = [&](const Request&, std::size_t length) {
        return Fault::with(FileOptions::with(Delivery::broken_after(scenario.between(1, length - 1))));
    };
    world.serve_file(release.app_archive_name, release.app_archive,
                     in_every_part(*release.app_archive, break_somewhere));
    // The components get the same fault, so every archive of the installation is broken once per
    // piece.
    for (const auto& c : release.components)
        world.serve_file(c.archive_name, c.archive, in_every_part(*c.archive, break_somewhere));

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::verified, outcome, box, release);
    // Every piece was broken and resumed from where it broke.
    const auto requests = world.downloads.requests_for(World::file_path(release.app_archive_name));
    for (const auto& [first, last] : parts_of(*release.app_archive)) {
        // A piece counts as resumed only when some request starts strictly after its first byte
        // and no later than its last. A restart from `first` would not count.
        const bool resumed = std::ranges::any_of(requests, [&](const Request& r) {
            auto start = testing::range_start(r);
            return start && *start > first && *start <= last;
        });
        EXPECT_TRUE(resumed) << "piece " << first << "-" << last << " was not resumed";
    }
}

TEST(FaultMatrix, ConnectionsDroppedAtRandomNeverGetWrongBytesInstalled) {
    const Release& release = big_release();
    Scenario scenario("dropped at random");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    // A third of the requests hung up, a third broken mid-body, a quarter of
    // the size probes hung up: the downloads may run out of attempts.
    const auto chaos = [&](const std::string& bytes) -> FaultPlan {
        // `scenario` and `bytes` are captured by reference. Both live for the whole test, longer
        // than the server that calls the plan.
        return [&scenario, &bytes](const Request& r, std::size_t) {
            // A probe hangs up when the draw from 0 to 3 gives 0, one time in four; otherwise it
            // is answered normally.
            if (testing::is_probe(r))
                return scenario.between(0, 3) == 0 ? Fault::reply(testing::hang_up()) : Fault::none();
            // This is the length of the body this request would receive, so a break point can be
            // picked inside it.
            const std::size_t length = testing::reply_body_length(r, bytes.size());
            // A draw of 0 hangs up, a draw of 1 breaks the body partway, and a draw of 2 serves
            // the body whole.
            switch (scenario.between(0, 2)) {
            case 0: return Fault::reply(testing::hang_up());
            case 1:
                // A one-byte body has no offset between its first and last byte to break at, so it
                // is served whole.
                if (length > 1)
                    return Fault::with(FileOptions::with(Delivery::broken_after(scenario.between(1, length - 1))));
                return Fault::none();
            default: return Fault::none();
            }
        };
    };
    world.serve_file(release.app_archive_name, release.app_archive, chaos(*release.app_archive));
    for (const auto& c : release.components) world.serve_file(c.archive_name, c.archive, chaos(*c.archive));

    const Outcome outcome = run_installation(world);

    // Attempts may run out, so either outcome is allowed. What the expectation rules out is a
    // refused run that still leaves bytes installed, or an installation that does not match the
    // release.
    scenario.expect(Expect::verified_or_refused, outcome, box, release, "Download failed");
}

// ------------------------------------------------------------ size probe

TEST(FaultMatrix, ASizeProbeAnsweredWithAServerErrorOnceIsRetriedByTheNextAttempt) {
    const Release& release = small_release();
    Scenario scenario("probe 503 once");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    // The 503 is given to the first probe only; every later probe is answered normally.
    world.serve_file(release.app_archive_name, release.app_archive,
                     faults::on_probe(Reply::text(503, "<html>busy</html>", "text/html"), 1));

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::verified, outcome, box, release);
    const auto requests = world.downloads.requests_for(World::file_path(release.app_archive_name));
    // Exactly two probes are expected: the one answered with 503 and the one made by the next
    // attempt.
    EXPECT_EQ(std::ranges::count_if(requests, [](const Request& r) { return testing::is_probe(r); }), 2);
}

TEST(FaultMatrix, ASizeProbeThatKeepsFailingFailsTheInstallationAfterThreeAttempts) {
    const Release& release = small_release();
    // A missing file and two kinds of server error are each expected to end the same way, after
    // three attempts.
    for (int status : {404, 500, 503}) {
        Scenario scenario("probe " + std::to_string(status) + " always");
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        const auto& plugins = release.component("plugins");
        world.serve_file(plugins.archive_name, plugins.archive,
                         faults::on_probe(Reply::text(status, "<html><body>no</body></html>", "text/html")));

        const Outcome outcome = run_installation(world);

        scenario.expect(Expect::refused, outcome, box, release, "Download failed");
        // Three requests for the plugins archive, all of them probes: each attempt stops at its
        // failed probe.
        EXPECT_EQ(world.downloads.requests_for(World::file_path(plugins.archive_name)).size(), 3u)
            << "one probe per attempt, no part requested";
    }
}

TEST(FaultMatrix, ASizeProbeThatMisstatesTheSizeNeverGetsAWrongFileInstalled) {
    struct Case {
        std::string name;
        const Release* release;
        double factor;  // declared size / real size
        bool ranged;    // the lie is the Content-Range of a 206, else the Content-Length of a 200
    };
    // The feed's size is the file's size: a probe announcing another length
    // fails every attempt before anything is written, with both figures.
    for (const Case& c : {Case{"probe declares twice the size", &big_release(), 2.0, false},
                          Case{"probe declares half the size", &small_release(), 0.5, false},
                          Case{"probe's Content-Range declares twice the size", &big_release(), 2.0, true},
                          Case{"probe's Content-Range declares half the size", &small_release(), 0.5, true}}) {
        const Release& release = *c.release;
        Scenario scenario(c.name);
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        Reply lie;
        lie.status = 200;
        // The 200 has no body: it declares exactly `declared` bytes; the 206
        // carries the byte asked.
        const auto declared = static_cast<std::int64_t>(static_cast<double>(release.app_archive->size()) * c.factor);
        lie.delivery = Delivery::length_off_by(declared);
        if (c.ranged) {
            // In the ranged case the reply is replaced by a one-byte 206 whose Content-Range,
            // bytes 0-0/declared, states the false total.
            lie = Reply::text(206, "x", "application/octet-stream");
            lie.headers.emplace_back("Content-Range", fmt::format("bytes 0-0/{}", declared));
        }
        world.serve_file(release.app_archive_name, release.app_archive, faults::on_probe(lie));

        const Outcome outcome = run_installation(world);

        const std::uint64_t size = release.app_archive->size();
        // The expected message names the archive's URL with the release version as its `t` query,
        // the announced size and the feed's size.
        scenario.expect(Expect::refused, outcome, box, release,
                        fmt::format("Download failed: installer: download error: {}?t={} announces {} bytes, the feed "
                                    "gives {}",
                                    world.downloads.url(World::file_path(release.app_archive_name)), release.version,
                                    declared, size));
        // Every recorded request must be a probe: a wrong announcement has to stop each attempt
        // before any part is fetched.
        for (const auto& r : world.downloads.requests_for(World::file_path(release.app_archive_name)))
            EXPECT_TRUE(testing::is_probe(r)) << "a part was fetched after a wrong announcement";
    }
}

// ------------------------------------------------------------ ranges

TEST(FaultMatrix, AServerThatIgnoresRangeStillGivesAVerifiedInstallation) {
    const Release& release = big_release();
    Scenario scenario("Range ignored");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    FileOptions no_ranges;
    no_ranges.ignore_range = true;
    // faults::always applies the option to every request, so no answer to this archive honours a
    // Range header.
    world.serve_file(release.app_archive_name, release.app_archive, faults::always(no_ranges));

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::verified, outcome, box, release);
    const auto requests = world.downloads.requests_for(World::file_path(release.app_archive_name));
    // Although every answer is the whole file, later pieces must still ask for their own ranges,
    // starting past byte 0.
    EXPECT_TRUE(std::ranges::any_of(requests, [](const Request& r) {
        auto start = testing::range_start(r);
        return start && *start > 0;
    })) << "the later pieces asked for their ranges";
}

TEST(FaultMatrix, AWrongContentRangeIsNeverWrittenAsTheRequestedBytes) {
    const Release& release = big_release();
    FileOptions shifted;
    shifted.wrong_content_range = true;
    struct Case {
        std::string name;
        bool every_time;
        Expect expected;
    };
    // A shift once per piece is followed by a correct answer, so the retry completes. A shift on
    // every request never yields the requested bytes, so every attempt is refused.
    for (const Case& c : {Case{"Content-Range shifted once per piece", false, Expect::verified},
                          Case{"Content-Range shifted always", true, Expect::refused}}) {
        Scenario scenario(c.name);
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        world.serve_file(release.app_archive_name, release.app_archive,
                         c.every_time ? faults::always(shifted)
                                      : in_every_part(*release.app_archive, [&](const Request&, std::size_t) {
                                            return Fault::with(shifted);
                                        }));

        const Outcome outcome = run_installation(world);

        scenario.expect(c.expected, outcome, box, release, "Download failed");
    }
}

// ------------------------------------------------------------ lengths

TEST(FaultMatrix, BodiesShorterOrLongerThanTheirContentLengthOrWithoutOne) {
    struct Case {
        std::string name;
        const Release* release;
        FileOptions options;
        bool every_time;
        Expect expected;
    };
    // Chunked framing with ranges ignored leaves the client neither a length nor a range, only the
    // end of the stream.
    FileOptions stream = FileOptions::with(Delivery::framed(testing::Framing::chunked));
    stream.ignore_range = true;
    const std::vector<Case> cases = {
        // Every answer declares 4096 bytes more than it sends, then closes: each
        // range's bytes all arrive (its Content-Range says where it ends, the
        // probe's gives the size), and the digest confirms them.
        {"declared longer than sent, always", &big_release(), FileOptions::with(Delivery::length_off_by(4096)), true,
         Expect::verified},
        // The declared length ends the body early; the digest catches it and the next attempt is whole.
        {"declared shorter than sent, once per piece", &big_release(),
         FileOptions::with(Delivery::length_off_by(-4096)), false, Expect::verified},
        // Every answer stops 4096 bytes short of its range: the file never
        // completes, and every attempt is refused.
        {"declared shorter than sent, always", &small_release(), FileOptions::with(Delivery::length_off_by(-4096)),
         true, Expect::refused},
        // No Content-Length anywhere: the probe's Content-Range gives the
        // size, the pieces' bodies end with their last chunk.
        {"no length at all (chunked)", &big_release(), FileOptions::with(Delivery::framed(testing::Framing::chunked)),
         true, Expect::verified},
        // Nor any range: no size from the probe, one open-ended piece.
        {"no length and no ranges (a stream)", &big_release(), stream, true, Expect::verified},
    };
    for (const Case& c : cases) {
        const Release& release = *c.release;
        Scenario scenario(c.name);
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        const FileOptions& odd = c.options;
        world.serve_file(release.app_archive_name, release.app_archive,
                         c.every_time ? faults::always(odd)
                                      : in_every_part(*release.app_archive,
                                                      [&](const Request&, std::size_t) { return Fault::with(odd); }));

        const Outcome outcome = run_installation(world);

        scenario.expect(c.expected, outcome, box, release, "Download failed");
    }
}

TEST(FaultMatrix, BytesChangedInTransitAreRefusedByTheDigest) {
    const Release& release = small_release();
    for (const char* role : {"codecs", "plugins"}) {  // MD5 and SHA-512
        Scenario scenario(std::string("one byte changed in ") + role);
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        const auto& component = release.component(role);
        // The empty plan serves the corrupted copy without faults, so every attempt receives the
        // same changed byte.
        world.serve_file(component.archive_name, corrupted(*component.archive, scenario), {});

        const Outcome outcome = run_installation(world);

        scenario.expect(Expect::refused, outcome, box, release, "Download failed");
        // Two identical mismatches ask the configuration server for another digest.
        EXPECT_FALSE(world.config.requests_for(World::CONFIG_PATH).empty());
    }
}

// ------------------------------------------------------------ redirects

TEST(FaultMatrix, RedirectLoopsEndInTheFallbackOrTheRightFailure) {
    const Release& release = small_release();
    struct Case {
        std::string name;
        bool feed_loops;
        bool config_loops;
        bool component_loops;
        Expect expected;
        std::string message;
    };
    for (const Case& c :
         {Case{"feed loops, configuration server answers", true, false, false, Expect::verified, ""},
          Case{"feed and configuration server loop", true, true, false, Expect::refused, "Failed to parse yml"},
          Case{"component loops", false, false, true, Expect::refused, "Download failed"}}) {
        Scenario scenario("redirect loop: " + c.name);
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        // The feed URL points at the download server's /loop path, which these cases use as the
        // redirect loop.
        if (c.feed_loops) world.info.feedUrl = world.downloads.url("/loop");
        if (c.config_loops)
            world.config.route(std::string(World::CONFIG_PATH),
                               [](const Request&) { return Reply::redirect(302, std::string(World::CONFIG_PATH)); });
        // The feed is served with the plugins location replaced by the looping path; the rest of
        // the feed is unchanged.
        if (c.component_loops) serve_feed(world, release.feed_text({{"plugins", world.downloads.url("/loop")}}));

        const Outcome outcome = run_installation(world);

        // The message is empty in the verified case, where no failure text is expected.
        scenario.expect(c.expected, outcome, box, release, c.message);
    }
}

// ------------------------------------------------------------ feed and configuration server

TEST(FaultMatrix, AFeedAnswering404WithAnHtmlPageFailsToParseWithoutAskingTheConfigurationServer) {
    const Release& release = small_release();
    Scenario scenario("feed 404 HTML");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    // The 404 arrives with an HTML body and a content type that is not YAML.
    world.downloads.route(std::string(World::FEED_PATH), [](const Request&) {
        return Reply::text(404,
                           "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
                           "<body><h1>Not Found</h1></body></html>\n",
                           "text/html; charset=iso-8859-1");
    });

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::refused, outcome, box, release, "Failed to parse yml");
    // A 404 is an answer, not a missing feed, so no request of any kind reaches the configuration
    // server.
    EXPECT_TRUE(world.config.requests().empty());
}

TEST(FaultMatrix, AFeedServerThatHangsUpFallsBackToTheConfigurationServer) {
    const Release& release = small_release();
    Scenario scenario("feed hangs up");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    // Every feed request is cut off with no answer, which is treated as a missing feed.
    world.downloads.route(std::string(World::FEED_PATH), [](const Request&) { return testing::hang_up(); });

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::verified, outcome, box, release);
    // The feed is tried twice and the fallback once.
    EXPECT_EQ(world.downloads.requests_for(World::FEED_PATH).size(), 2u);
    EXPECT_EQ(world.config.requests_for(World::CONFIG_PATH).size(), 1u);
}

TEST(FaultMatrix, AConfigurationServerAnsweringGarbageFailsWithTheRightMessage) {
    const Release& release = small_release();
    struct Case {
        std::string name;
        bool feed_hangs_up;        // the configuration server is the fallback feed
        bool component_corrupted;  // the configuration server is asked for another digest
        std::string message;
    };
    for (const Case& c : {Case{"as the fallback feed", true, false, "Failed to parse yml"},
                          Case{"as the digest source", false, true, "Download failed"}}) {
        Scenario scenario("configuration server garbage " + c.name);
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        // The junk comes from the seed and is served with a YAML content type, so only parsing can
        // reject it.
        const std::string junk = garbage(scenario, 4096);
        world.config.route(std::string(World::CONFIG_PATH),
                           [junk](const Request&) { return Reply::text(200, junk, "text/yaml"); });
        // In the first case the hanging feed makes the configuration server the feed's fallback.
        if (c.feed_hangs_up)
            world.downloads.route(std::string(World::FEED_PATH), [](const Request&) { return testing::hang_up(); });
        // In the second case the corrupted codecs archive makes the installation ask the
        // configuration server for another digest.
        if (c.component_corrupted) {
            const auto& codecs = release.component("codecs");
            world.serve_file(codecs.archive_name, corrupted(*codecs.archive, scenario), {});
        }

        const Outcome outcome = run_installation(world);

        scenario.expect(Expect::refused, outcome, box, release, c.message);
        // Both failure paths must actually have asked the configuration server before failing.
        EXPECT_FALSE(world.config.requests_for(World::CONFIG_PATH).empty());
    }
}

// ------------------------------------------------------------ bug-report server

TEST(FaultMatrix, ABugReportServerThatHangsUpOnTheConfigurationRequestChangesNothing) {
    const Release& release = small_release();
    Scenario scenario("bug-report configuration hangs up");
    Sandbox box(WITH_OLD_COPY);
    World world(release);
    // Only the request for the bug-report configuration hangs up; the feed and the downloads
    // behave normally.
    world.bugs.route(std::string(World::REPORT_CONFIG_PATH), [](const Request&) { return testing::hang_up(); });

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::verified, outcome, box, release);
    // Without a report configuration, nothing is uploaded and the installation is still verified.
    EXPECT_TRUE(world.bugs.requests_for(World::UPLOAD_PATH).empty());
}

TEST(FaultMatrix, ABugReportServerThatHangsUpOnTheUploadKeepsTheInstallationsError) {
    const Release& release = small_release();
    Scenario scenario("error report upload hangs up");
    Sandbox box(WITH_OLD_COPY);
    write_log_file(box);
    World world(release);
    // The capture is held in a shared_ptr, so the route lambda holds its own copy and the capture
    // lives through every call of the route.
    const auto capture = std::make_shared<log::LogCapture>();
    // The feed fails only once the report address has arrived, so that the
    // failure is reported.
    world.downloads.route(std::string(World::FEED_PATH), [capture](const Request&) {
        // The route polls the log every millisecond for up to 20 seconds. After the deadline it
        // answers 404 anyway, so the test cannot hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!capture->contains("success get bug report config") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Reply::text(404, "<html><body>Not Found</body></html>", "text/html");
    });
    // The upload is accepted as a request but cut off before any answer.
    world.bugs.route(std::string(World::UPLOAD_PATH), [](const Request&) { return testing::hang_up(); });

    const Outcome outcome = run_installation(world);

    scenario.expect(Expect::refused, outcome, box, release, "Failed to parse yml");
    const auto uploads = world.bugs.requests_for(World::UPLOAD_PATH);
    // Exactly one upload is made. Its hang-up does not replace the installation's own error, which
    // stays the parse failure.
    ASSERT_EQ(uploads.size(), 1u) << "the error report was not sent";
    EXPECT_EQ(uploads[0].method, "POST");
}

// ------------------------------------------------------------ proxy

TEST(FaultMatrix, AProxyThatDemandsCredentialsIsPassedOnlyWithThem) {
    const Release& release = small_release();
    // The password is used only to check, at the end, that no captured log record contains it.
    const std::string password = "pr0xy-s3cret";
    for (bool with_credentials : {false, true}) {
        Scenario scenario(with_credentials ? "proxy with credentials" : "proxy without credentials");
        Sandbox box(WITH_OLD_COPY);
        World world(release);
        testing::HttpProxy proxy({.user = "fault-user", .password = password});
        // The variable is set for this case's scope only: in one case the proxy URL includes the
        // credentials, in the other it does not.
        EnvVar variable("HTTP_PROXY", with_credentials ? proxy.url_with_credentials() : proxy.url());
        const log::LogCapture capture;

        const Outcome outcome = run_installation(world);

        if (with_credentials) {
            scenario.expect(Expect::verified, outcome, box, release);
            for (const auto& r : world.downloads.requests())
                EXPECT_TRUE(r.via_proxy) << r.target << " went around the proxy";
            // The proxy is logged with its user and host, and the password is masked as ****.
            EXPECT_TRUE(capture.contains("use http proxy: http://fault-user:****@" + proxy.host_port()));
        } else {
            scenario.expect(Expect::refused, outcome, box, release, "Failed to parse yml");
            // Without credentials the proxy passes nothing on, so the download server records no
            // request.
            EXPECT_TRUE(world.downloads.requests().empty());
            ASSERT_GE(proxy.request_count(), 1u);
            // The proxy saw at least one request, and the first one carried no authorization.
            EXPECT_FALSE(proxy.requests().front().authorized);
        }
        for (const auto& record : capture.records())
            EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr(password)));
    }
}

// ------------------------------------------------------------ TLS

TEST(FaultMatrix, ACertificateThatDoesNotVerifyIsRefused) {
    const Release& release = small_release();
    for (auto cert : {testing::TlsCert::bad, testing::TlsCert::good}) {
        const bool bad = cert == testing::TlsCert::bad;
        Scenario scenario(bad ? "HTTPS with a certificate that does not verify" : "HTTPS with the test CA");
        Sandbox box(WITH_OLD_COPY);
        World world(release, {.tls = cert});

        const Outcome outcome = run_installation(world);

        if (bad) {
            // The feed falls back to the configuration server, whose locations
            // are on the same untrusted server: every download is refused.
            scenario.expect(Expect::refused, outcome, box, release, "Download failed");
            // No request may reach the download server over a connection whose certificate failed
            // to verify.
            EXPECT_TRUE(world.downloads.requests().empty()) << "a request went over the untrusted connection";
            // The feed's fallback is asked once over its own connection, but the locations it
            // returns lead back to the untrusted server.
            EXPECT_EQ(world.config.requests_for(World::CONFIG_PATH).size(), 1u);
        } else {
            scenario.expect(Expect::verified, outcome, box, release);
            // With the test CA, the first download request must have arrived over TLS.
            EXPECT_TRUE(world.downloads.requests().front().tls);
        }
    }
}

}  // namespace
}  // namespace larkwell::faults_test
