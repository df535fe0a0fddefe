#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/paths.h"
#include "system/extract.h"
#include "system/platform.h"

using namespace larkwell;
using larkwell::testing::read_file;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The installer executable "lives" in a folder that holds the extraction
// program `seven_zip_dir`/7z.
class Extraction : public ::testing::Test {
protected:
    void use_bundle(const fs::path& folder) { sys::set_executable_path_for_testing(folder / "larkwell-installer"); }
    void SetUp() override {
        seven_zip = larkwell::testing::bundle_macos_dir() / "7z";
        ASSERT_TRUE(fs::exists(seven_zip)) << "build the target bundle_7z first";
        use_bundle(seven_zip.parent_path());
    }
    void TearDown() override { sys::set_executable_path_for_testing(std::nullopt); }

    // An archive of `type` ("zip" or "7z") holding dir/content/{a.txt,sub/b.txt}.
    fs::path make_archive(const std::string& type) {
        write_file(dir / "content/a.txt", "alpha");
        write_file(dir / "content/sub/b.txt", "beta");
        fs::path archive = dir / ("archive." + type);
        auto made =
            sys::run_process(seven_zip, {"a", "-t" + type, archive.string(), (dir / "content").string() + "/*"});
        EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->out : made.error().message);
        return archive;
    }

    // A stand-in "7z" with the given shell body, in its own folder.
    void use_fake_7z(const std::string& body) {
        fs::path fake = dir / "fake/7z";
        write_file(fake, "#!/bin/sh\n" + body + "\n");
        fs::permissions(fake, fs::perms::owner_all);
        use_bundle(fake.parent_path());
    }

    TempDir dir;
    fs::path seven_zip;
    log::LogCapture capture;
};

}  // namespace

TEST_F(Extraction, UnpacksZipAnd7zArchivesWithTheSameProgram) {
    for (std::string type : {"zip", "7z"}) {
        fs::path archive = make_archive(type);
        fs::path out = dir / ("out-" + type);
        auto result = sys::extract_with_progress(archive.string(), out.string());
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(read_file(out / "a.txt"), "alpha") << type;
        EXPECT_EQ(read_file(out / "sub/b.txt"), "beta") << type;
    }
    EXPECT_EQ(capture.messages(log::UTIL),
              (std::vector<std::string>{"command exit status Some(0)", "command exit status Some(0)"}));
}

TEST_F(Extraction, StartsTheProgramWithExactlyFiveArgumentsThatLetItCreateTheArchivesLinks) {
    use_fake_7z("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"");
    fs::path archive = dir / "my archive.zip";
    write_file(archive, std::string("PK\x03\x04", 4) + "rest");
    ASSERT_TRUE(sys::extract_with_progress(archive.string(), "/dest dir/x"));
    EXPECT_EQ(read_file(dir / "fake/args"), "x\n-y\n-snld20\n" + archive.string() + "\n-o/dest dir/x\n");
}

TEST_F(Extraction, RejectsShortAndUnknownFilesBeforeRunningTheProgram) {
    use_fake_7z("touch \"$(dirname \"$0\")/ran\"");
    write_file(dir / "short.zip", "PK\x03");
    write_file(dir / "data.gz", std::string("\x1f\x8b\x08\x00\x00\x00", 6));

    auto short_file = sys::extract_with_progress((dir / "short.zip").string(), (dir / "out").string());
    ASSERT_FALSE(short_file);
    EXPECT_NE(short_file.error().message, "Unknown file format.");
    EXPECT_EQ(short_file.error().kind, ErrorKind::disk);

    auto gzip = sys::extract_with_progress((dir / "data.gz").string(), (dir / "out").string());
    ASSERT_FALSE(gzip);
    EXPECT_EQ(gzip.error().message, "Unknown file format.");
    EXPECT_EQ(gzip.error().kind, ErrorKind::extraction);

    EXPECT_FALSE(sys::extract_with_progress((dir / "missing.7z").string(), (dir / "out").string()));
    EXPECT_FALSE(fs::exists(dir / "fake/ran"));
    EXPECT_TRUE(capture.messages(log::UTIL).empty());
}

TEST_F(Extraction, FailsWhenTheProgramRejectsTheArchive) {
    write_file(dir / "broken.zip", std::string("PK\x03\x04", 4) + "not really a zip");
    auto result = sys::extract_with_progress((dir / "broken.zip").string(), (dir / "out").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::extraction);
    EXPECT_TRUE(result.error().message.starts_with("exec 7z error, error code Some(2): ERROR: "))
        << result.error().message;
    auto messages = capture.messages(log::UTIL);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "command exit status Some(2)");
    EXPECT_TRUE(messages[1].starts_with("7z output: ")) << messages[1];
    // 7-Zip names the problem on its standard error; that text reaches the log.
    EXPECT_TRUE(messages[2].starts_with("7z error output: ")) << messages[2];
    EXPECT_GT(messages[2].size(), std::string("7z error output: ").size());
}

// One verdict for every way the program ends: only exit code 0 succeeds.
TEST_F(Extraction, SucceedsOnlyOnExitCodeZeroAndLogsTheProgramsOwnMessage) {
    struct Case {
        std::string body;
        std::string error;  // empty: success
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"echo Everything is Ok; exit 0", "", {"command exit status Some(0)"}},
        {"echo listing; printf '\\n  ERROR: Can not open the file as archive \\n\\n' >&2; exit 2",
         "exec 7z error, error code Some(2): ERROR: Can not open the file as archive",
         {"command exit status Some(2)", "7z output: listing\n",
          "7z error output: ERROR: Can not open the file as archive"}},
        // A warning exit is still not a complete extraction.
        {"exit 1",
         "exec 7z error, error code Some(1)",
         {"command exit status Some(1)", "7z output: ", "7z error output: "}},
        // Killed half-way: what it unpacked may be partial.
        {"echo partial; kill -KILL $$",
         "exec 7z error, error code None",
         {"command exit status None", "7z output: partial\n", "7z error output: "}},
    };
    for (const auto& c : cases) {
        log::LogCapture one;
        use_fake_7z(c.body);
        auto result = sys::extract_7z_with_progress((dir / "a.7z").string(), (dir / "out").string());
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.body;
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_EQ(result.error().kind, ErrorKind::extraction) << c.body;
        }
        EXPECT_EQ(one.messages(log::UTIL), c.log) << c.body;
    }
}

TEST_F(Extraction, FailsWhenTheProgramIsMissingOrCannotStart) {
    use_bundle(dir / "empty");
    auto missing = sys::extract_7z_with_progress((dir / "a.7z").string(), (dir / "out").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to create `7z` binary command");
    EXPECT_EQ(missing.error().kind, ErrorKind::extraction);

    // Executable, but its interpreter does not exist: the start fails.
    fs::path fake = dir / "broken/7z";
    write_file(fake, "#!/nonexistent/interpreter\n");
    fs::permissions(fake, fs::perms::owner_all);
    use_bundle(fake.parent_path());
    auto broken = sys::extract_7z_with_progress((dir / "a.7z").string(), (dir / "out").string());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "exec 7z error");
    EXPECT_EQ(broken.error().kind, ErrorKind::extraction);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);  // the start error's text alone, at info level
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].target, log::UTIL);
    EXPECT_FALSE(records[0].message.empty());
}

TEST(ExitStatus, IsWrittenAsSomeCodeOrNone) {
    EXPECT_EQ(sys::format_exit_status(0), "Some(0)");
    EXPECT_EQ(sys::format_exit_status(2), "Some(2)");
    EXPECT_EQ(sys::format_exit_status(std::nullopt), "None");
}
