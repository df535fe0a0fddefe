// The application step: old copy, the bundled 7z into the user's
// applications folder, the archive removed, and its failures.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "stage/app_install.h"
#include "install/install_steps.h"
#include "install/sandbox.h"

namespace larkwell::stage {
namespace {

namespace fs = std::filesystem;
using install::test::Sandbox;
using larkwell::testing::read_file;
using larkwell::testing::write_file;

// A minimal bundle, an executable script and an Info.plist, zipped into the cache as
// Olvenna-1.0.0.zip.
fs::path app_archive(const Sandbox& box) {
    const fs::path bundle = box.work("src") / "Olvenna.app";
    write_file(bundle / "Contents" / "MacOS" / "Olvenna", "#!/bin/sh\n");
    write_file(bundle / "Contents" / "Info.plist", "<plist/>");
    const fs::path archive = box.work("cache") / "Olvenna-1.0.0.zip";
    install::test::make_archive(archive, {bundle}, "zip");
    return archive;
}

using install::test::install_application;

// The old copy in the system applications folder is removed, the new one lands in the user's
// Applications folder, and the archive is deleted.
TEST(InstallApplication, ReplacesTheOldCopyAndUnpacksIntoTheUsersApplicationsFolder) {
    Sandbox box;
    const fs::path archive = app_archive(box);
    write_file(box.system_apps() / "Olvenna.app" / "Contents" / "old.txt", "old");
    const log::LogCapture capture;

    ASSERT_TRUE(install_application(archive.string(), "Olvenna"));

    EXPECT_FALSE(fs::exists(box.system_apps() / "Olvenna.app"));
    EXPECT_EQ(read_file(box.home() / "Applications" / "Olvenna.app" / "Contents" / "Info.plist"), "<plist/>");
    EXPECT_FALSE(fs::exists(archive));
    // 7z unpacks into a staging folder inside the user's applications folder.
    const std::string arguments = log::quoted_list(
        {"x", "-y", "-snld20", archive.string(), "-o" + box.home().string() + "/Applications/.Olvenna.app.staging-"});
    EXPECT_THAT(
        capture.messages(log::MAIN),
        ::testing::ElementsAre(::testing::StartsWith("run installer: " + arguments.substr(0, arguments.size() - 2)),
                               "command exit status Some(0)", "installer completed", "Removed installer file"));
    // Only the installed bundle remains; the staging folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.home() / "Applications"), fs::directory_iterator()), 1);
}

TEST(InstallApplication, AFailingExtractionKeepsTheArchiveAndNamesTheExitCode) {
    Sandbox box;
    const fs::path archive = box.work("cache") / "broken.zip";
    // A zip-like start followed by plain text, so 7z takes it for a zip archive and fails with
    // exit code 2.
    write_file(archive, std::string("PK\x03\x04", 4) + "not really a zip archive");
    const log::LogCapture capture;

    auto result = install_application(archive.string(), "Olvenna");

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, ::testing::StartsWith("exec 7z error, error code Some(2): ERROR: "));
    EXPECT_EQ(result.error().kind, ErrorKind::extraction);
    EXPECT_TRUE(fs::exists(archive));
    const auto messages = capture.messages(log::MAIN);
    // Five log lines: the command, its exit status, 7z's output, its error output and the failure.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[1], "command exit status Some(2)");
    EXPECT_THAT(messages[2], ::testing::StartsWith("7z output: "));
    EXPECT_THAT(messages[3], ::testing::StartsWith("7z error output: "));
    EXPECT_EQ(messages[4], "Failed to run installer");
    EXPECT_FALSE(capture.contains("installer completed"));
}

// A 7z ended by a signal did not finish unpacking: the step fails like a
// non-zero exit instead of reporting an application that may be partial.
TEST(InstallApplication, A7zEndedBySignalFailsAndKeepsTheArchive) {
    Sandbox box;
    const fs::path archive = app_archive(box);
    // A fake 7z that writes to stderr and then kills itself with SIGKILL, so it has no exit code.
    const fs::path fake = box.work("fake") / "7z";
    write_file(fake, "#!/bin/sh\necho 'ERROR: interrupted' >&2\nkill -KILL $$\n");
    fs::permissions(fake, fs::perms::owner_all);
    // Setting the executable's path to the fake folder makes the step run the fake 7z found there.
    sys::set_executable_path_for_testing(fake.parent_path() / "installer");
    const log::LogCapture capture;

    auto result = install_application(archive.string(), "Olvenna");

    ASSERT_FALSE(result);
    // A signal death is reported as "error code None", with 7z's error output appended.
    EXPECT_EQ(result.error().message, "exec 7z error, error code None: ERROR: interrupted");
    EXPECT_EQ(result.error().kind, ErrorKind::extraction);
    EXPECT_TRUE(fs::exists(archive));
    const auto messages = capture.messages(log::MAIN);
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_THAT(messages[0], ::testing::StartsWith("run installer: "));
    EXPECT_EQ(messages[1], "command exit status None");
    EXPECT_EQ(messages[2], "7z output: ");
    EXPECT_EQ(messages[3], "7z error output: ERROR: interrupted");
    EXPECT_EQ(messages[4], "Failed to run installer");
}

TEST(InstallApplication, FailsInsteadOfReportingSuccessWhenThe7zProgramIsMissing) {
    Sandbox box;
    const fs::path archive = app_archive(box);
    // No 7z exists beside this path, so the command cannot be created; the archive stays and no
    // Applications folder is made.
    sys::set_executable_path_for_testing(box.root() / "nowhere" / "x");

    auto result = install_application(archive.string(), "Olvenna");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "failed to create `7z` binary command");
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(box.home() / "Applications"));
}

TEST(InstallApplication, RefusesWithoutAnArchiveOrWithANameThatLeavesTheFolder) {
    Sandbox box;
    // An empty archive path fails with the generic installer message.
    auto missing = install_application("", "Olvenna");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to run installer");

    // "../victim" would make the old copy a folder beside the applications folder.
    const fs::path victim = box.root() / "victim.app";
    write_file(victim / "keep.txt", "keep");
    // Parent references, empty names, path separators and an embedded NUL (a 3-byte string) are
    // all refused as names, before anything is touched.
    for (const std::string& name : std::vector<std::string>{"../victim", "", "..", "a/b", std::string("a\0b", 3)}) {
        auto refused = install_application(app_archive(box).string(), name);
        ASSERT_FALSE(refused) << name;
        EXPECT_THAT(refused.error().message, ::testing::StartsWith("Invalid application name: "));
    }
    EXPECT_TRUE(fs::exists(victim / "keep.txt"));
}

// Each malformed bundle is refused, the working copy keeps its content, and no staging folder is
// left beside it.
TEST(InstallApplication, AnEntryThatIsNoBundleFolderWithContentsFailsAndKeepsTheWorkingBundle) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& bundle)> make;
    };
    const std::vector<Case> cases{
        {"a plain file", [](const fs::path& bundle) { write_file(bundle, "not a bundle"); }},
        {"a folder without Contents", [](const fs::path& bundle) { write_file(bundle / "Info.plist", "<plist/>"); }},
        {"Contents as a file", [](const fs::path& bundle) { write_file(bundle / "Contents", "file"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const fs::path installed = box.home() / "Applications" / "Olvenna.app";
        write_file(installed / "Contents" / "Info.plist", "<plist>working</plist>");
        const fs::path bundle = box.work("src") / "Olvenna.app";
        c.make(bundle);
        const fs::path archive = box.work("cache") / "Olvenna-1.0.0.zip";
        install::test::make_archive(archive, {bundle}, "zip");

        auto result = install_application(archive.string(), "Olvenna");

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "The archive Olvenna-1.0.0.zip does not contain Olvenna.app");
        EXPECT_EQ(read_file(installed / "Contents" / "Info.plist"), "<plist>working</plist>");
        EXPECT_EQ(std::distance(fs::directory_iterator(box.home() / "Applications"), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace larkwell::stage
