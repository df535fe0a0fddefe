// Reading a file, replacing one atomically, and a staging folder that cleans
// up after itself: the failure paths are the point, so each is forced for real
// (a file-size limit, a folder in the way) rather than assumed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/atomic_write.h"
#include "core/read_file.h"
#include "core/staging_dir.h"
#include "support/file_size_limit.h"
#include "support/paths.h"

namespace larkwell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The names in `dir`, sorted: a failed write must leave nothing beside its target.
std::vector<std::string> entries(const fs::path& dir) {
    // Sorted so the comparisons do not depend on directory order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using larkwell::testing::FileSizeLimit;

TEST(ReadFile, ReturnsTheBytesOrNamesThePathAndTheReason) {
    TempDir dir;
    // An embedded NUL and CRLF check that bytes are read as they are, with nothing stopped at NUL
    // or translated.
    const std::string bytes = std::string("a\0b\r\n", 5) + std::string(200000, 'x');  // larger than one read
    testing::write_file(dir / "data", bytes);
    testing::write_file(dir / "empty", "");

    EXPECT_EQ(read_file(dir / "data"), bytes);
    EXPECT_EQ(read_file(dir / "empty"), "");
    // The cap is inclusive: equal to the size is read, one byte less is refused as refused_input.
    EXPECT_EQ(read_file(dir / "data", bytes.size()), bytes) << "a cap equal to the size admits the file";

    auto missing = read_file(dir / "missing.yml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::disk);
    // Disk errors read "<system reason>: <path>".
    EXPECT_EQ(missing.error().message, "No such file or directory: " + (dir / "missing.yml").string());

    auto folder = read_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::disk);
    EXPECT_EQ(folder.error().message, "Is a directory: " + dir.path().string());

    auto too_big = read_file(dir / "data", bytes.size() - 1);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, ErrorKind::refused_input);
    EXPECT_EQ(too_big.error().message,
              "file is larger than " + std::to_string(bytes.size() - 1) + " bytes: " + (dir / "data").string());
}

TEST(WriteFileAtomic, ReplacesTheWholeFileWithTheGivenModeAndLeavesNothingBeside) {
    TempDir dir;
    const fs::path file = dir / "componments.json";
    testing::write_file(file, std::string(1000, 'o'));
    fs::create_symlink(file, dir / "link");

    ASSERT_TRUE(write_file_atomic(file, "{\"new\":1}", 0640));
    EXPECT_EQ(testing::read_file(file), "{\"new\":1}");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mode given is still masked by umask, as with any newly created file.
    EXPECT_EQ(info.st_mode & 0777, 0640 & ~mask);

    // A link at the target is replaced, not followed.
    ASSERT_TRUE(write_file_atomic(dir / "link", "L"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link")));
    EXPECT_EQ(testing::read_file(file), "{\"new\":1}");
    // Only the target and the link remain, so the temporary was renamed or removed.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"componments.json", "link"}));
}

TEST(WriteFileAtomic, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const fs::path file = dir / "componments.json";
    const std::string old_text = "{\"old\":true}";
    testing::write_file(file, old_text);

    Result<> written;
    {
        // The limit lasts only to the end of this block, so the checks below read and list files
        // without it.
        FileSizeLimit limit(16);  // the new text does not fit: write(2) fails half-way
        written = write_file_atomic(file, std::string(4096, 'n'));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::disk);
    // The write fails with the system's "File too large" reason, naming the target rather than the
    // temporary.
    EXPECT_EQ(written.error().message, "File too large: " + file.string());
    EXPECT_EQ(testing::read_file(file), old_text);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"componments.json"});
}

TEST(WriteFileAtomic, AFailedRenameLeavesTheTargetAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "taken";
    // Writing the inner file creates "taken" as a non-empty folder.
    testing::write_file(target / "inside", "kept");  // a non-empty folder cannot be renamed over

    auto written = write_file_atomic(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::disk);
    // Only the path suffix is checked, since the reason a rename over a folder fails varies by
    // system.
    EXPECT_TRUE(written.error().message.ends_with(": " + target.string())) << written.error().message;
    EXPECT_EQ(testing::read_file(target / "inside"), "kept");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});

    // A missing parent folder fails before anything is written.
    auto no_folder = write_file_atomic(dir / "absent" / "file", "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message, "No such file or directory: " + (dir / "absent" / "file").string());
}

TEST(StagingDir, RemovesItselfWithItsContentsUnlessCommitted) {
    TempDir dir;
    const fs::path destination = dir / "node_modules";
    {
        // Created in the destination's own folder, so commit can rename it in place.
        auto staging = StagingDir::create_beside(destination);
        ASSERT_TRUE(staging) << staging.error().message;
        EXPECT_EQ(staging->path().parent_path(), dir.path());
        testing::write_file(staging->path() / "a" / "b.txt", "unpacked");
        // Moving keeps one owner: the moved-from object removes nothing.
        StagingDir moved = std::move(*staging);
        // The moved-from object is left with an empty path.
        EXPECT_TRUE(staging->path().empty());
        EXPECT_TRUE(fs::is_directory(moved.path()));
    }
    // The folder and everything written into it went at scope end.
    EXPECT_TRUE(fs::is_empty(dir.path())) << "an uncommitted staging folder is removed";

    {
        auto staging = StagingDir::create_beside(destination);
        ASSERT_TRUE(staging);
        testing::write_file(staging->path() / "index.js", "code");
        // Commit moves the staging folder to the destination; an empty path afterwards means
        // nothing is removed at scope end.
        ASSERT_TRUE(staging->commit());
        EXPECT_TRUE(staging->path().empty());
    }
    EXPECT_EQ(testing::read_file(destination / "index.js"), "code");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"node_modules"});
}

TEST(StagingDir, AFailedCommitKeepsTheDestinationAndStillCleansUp) {
    TempDir dir;
    const fs::path destination = dir / "role";
    // The destination already exists with contents, so commit must fail.
    testing::write_file(destination / "old.txt", "old");
    {
        auto staging = StagingDir::create_beside(destination);
        ASSERT_TRUE(staging);
        testing::write_file(staging->path() / "new.txt", "new");
        auto committed = staging->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind, ErrorKind::disk);
        // After a failed commit the staging folder stays until scope end, then is removed with its
        // contents.
        EXPECT_TRUE(fs::is_directory(staging->path()));
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"role"});
    EXPECT_EQ(entries(destination), std::vector<std::string>{"old.txt"});

    // Without the destination's parent there is nowhere to create the staging folder.
    auto no_parent = StagingDir::create_beside(dir / "absent" / "role");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind, ErrorKind::disk);
    EXPECT_TRUE(no_parent.error().message.starts_with("No such file or directory: ")) << no_parent.error().message;
}

}  // namespace
}  // namespace larkwell
