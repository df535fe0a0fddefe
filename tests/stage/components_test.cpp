// Unpacking components into the components directory and their events.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "install/install_steps.h"
#include "install/sandbox.h"
#include "stage/components.h"

namespace larkwell::stage {
namespace {

using larkwell::testing::read_file;
using larkwell::testing::write_file;
namespace fs = std::filesystem;
using install::test::install_components;
using install::test::make_archive;
using install::test::RecordingSink;
using install::test::Sandbox;

// A zip archive holding one entry `entry` (a folder with a file, or a file).
fs::path zip_with(const Sandbox& box, const std::string& archive_name, const std::string& entry, bool folder,
                  const std::string& type = "zip") {
    // The source lives under its own "src-<archive name>" work folder, so the archive's single
    // top-level entry is named `entry`.
    const fs::path source = box.work("src-" + archive_name) / entry;
    if (folder) {
        // A folder entry holds one file whose content names the entry, so the tests can tell which
        // archive each unpacked folder came from.
        write_file(source / "inside.txt", "content of " + entry);
    } else {
        write_file(source, "file " + entry);
    }
    const fs::path archive = box.work("cache") / archive_name;
    // make_archive is given the archive type, so the same helper builds both zip and 7z archives.
    make_archive(archive, {source}, type);
    return archive;
}

LocalComponent record(std::string role, std::uint64_t size, const fs::path& archive) {
    // Only role, size and archive path vary between records; the version is fixed and the md5 is
    // left empty.
    return {.role = std::move(role), .version = "1.0.0", .size = size, .md5 = {}, .path = archive.string()};
}

TEST(InstallComponents, UnpacksInOrderWithProgressScaledToNinetyAndDeletesTheArchives) {
    Sandbox box;
    const fs::path dir = box.work("components");
    fs::create_directories(dir);
    // Sizes 30, 50 and 20 add up to 100 bytes, so the progress values below are exact percentages.
    const std::vector<LocalComponent> records = {
        record("alpha", 30, zip_with(box, "alpha.zip", "alpha", true)),
        record("beta", 50, zip_with(box, "beta.7z", "beta", true, "7z")),
        record("gamma", 20, zip_with(box, "gamma.zip", "gamma", false)),
    };
    RecordingSink sink;
    const log::LogCapture capture;
    ASSERT_TRUE(install_components(records, dir, sink));

    const auto states = sink.states();
    ASSERT_EQ(states.size(), 3u);
    // Progress is the share of bytes already unpacked, scaled to 90: before beta, 30 of 100 bytes
    // gives 30% × 0.9 = 27, and before gamma, 80 of 100 gives 72.
    const std::vector<std::pair<std::string, double>> expected = {{"alpha", 0.0}, {"beta", 27.0}, {"gamma", 72.0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(states[i]["state"], "Installing");
        EXPECT_EQ(states[i]["role"], expected[i].first);
        EXPECT_DOUBLE_EQ(states[i]["progress"].get<double>(), expected[i].second);
        // total_bytes is the sum of every component's size (30 + 50 + 20), the same in every
        // event.
        EXPECT_EQ(states[i]["total_bytes"], 100);
    }
    EXPECT_EQ(read_file(dir / "alpha" / "inside.txt"), "content of alpha");
    EXPECT_EQ(read_file(dir / "beta" / "inside.txt"), "content of beta");
    // Gamma's archive held a plain file, so it is installed as a file named gamma and not as a
    // folder.
    EXPECT_EQ(read_file(dir / "gamma"), "file gamma");
    // Every archive is deleted once all of them are installed.
    for (const auto& r : records) EXPECT_FALSE(fs::exists(r.path));

    const auto messages = capture.messages(log::MAIN);
    EXPECT_THAT(messages, ::testing::Contains(
                              fmt::format("Extracting file: {} to {}", records[0].path, log::quoted(dir.string()))));
    EXPECT_THAT(messages, ::testing::Contains("Extracted file"));
    EXPECT_THAT(messages, ::testing::Contains("Removed zip file"));
}

TEST(InstallComponents, ReplacesAnOldComponentFolderAndRenamesTheAsarOfNodeModules) {
    Sandbox box;
    const fs::path dir = box.work("components");
    // A stale file in the old folder shows whether the folder is replaced outright rather than
    // merged with the new one.
    write_file(dir / "codecs" / "stale.txt", "old");
    write_file(dir / "node_modules.asar", "old asar");
    const std::vector<LocalComponent> records = {
        record("codecs", 10, zip_with(box, "codecs.zip", "codecs", true)),
        record("node_modules", 10, zip_with(box, "nm.zip", "node_modules.asar_tmp", false)),
    };
    RecordingSink sink;
    const log::LogCapture capture;
    ASSERT_TRUE(install_components(records, dir, sink));

    EXPECT_FALSE(fs::exists(dir / "codecs" / "stale.txt"));
    EXPECT_TRUE(fs::exists(dir / "codecs" / "inside.txt"));
    EXPECT_FALSE(fs::exists(dir / "node_modules.asar_tmp"));
    EXPECT_EQ(read_file(dir / "node_modules.asar"), "file node_modules.asar_tmp");
    EXPECT_TRUE(capture.contains("removing old component dir: codecs"));
    EXPECT_TRUE(capture.contains("rename node_modules.asar_tmp to node_modules.asar"));
}

TEST(InstallComponents, EveryTopLevelEntryOfAnArchiveIsInstalledAndReplacesTheEntryOfItsName) {
    Sandbox box;
    const fs::path dir = box.work("components");
    // The old unpacked folder holds a file the new archive lacks, so its disappearance shows the
    // folder was replaced, not merged.
    write_file(dir / "node_modules.asar.unpacked" / "old.node", "old native module");
    write_file(dir / "node_modules.asar", "old asar");
    const fs::path source = box.work("src-nm");
    write_file(source / "node_modules.asar_tmp", "new asar");
    write_file(source / "node_modules.asar.unpacked" / "addon.node", "new native module");
    write_file(source / "LICENSE.txt", "license");
    const fs::path archive = box.work("cache") / "nm.zip";
    // One archive with three top-level entries: a file to rename, a folder that replaces an
    // existing one, and a new file.
    make_archive(archive,
                 {source / "node_modules.asar_tmp", source / "node_modules.asar.unpacked", source / "LICENSE.txt"},
                 "zip");
    RecordingSink sink;

    ASSERT_TRUE(install_components({record("node_modules", 10, archive)}, dir, sink));

    EXPECT_EQ(read_file(dir / "node_modules.asar"), "new asar");
    EXPECT_EQ(read_file(dir / "node_modules.asar.unpacked" / "addon.node"), "new native module");
    EXPECT_FALSE(fs::exists(dir / "node_modules.asar.unpacked" / "old.node"));
    EXPECT_EQ(read_file(dir / "LICENSE.txt"), "license");
    std::vector<std::string> names;
    // The listing shows that only the three expected names remain: no "_tmp" file and no staging
    // folder is left behind.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LICENSE.txt", "node_modules.asar", "node_modules.asar.unpacked"}));
}

TEST(InstallComponents, TwoArchivesThatWouldInstallOneNameFailBeforeAnythingIsSwapped) {
    Sandbox box;
    const fs::path dir = box.work("components");
    write_file(dir / "codecs" / "inside.txt", "old");
    const fs::path source = box.work("src-plugins");
    write_file(source / "plugins" / "p.txt", "plugin");
    // The second archive's "Codecs" differs from "codecs" only in case, and the install is still
    // expected to fail on it as a clash.
    write_file(source / "Codecs" / "c.txt", "a second codecs folder");
    const fs::path archive = box.work("cache") / "plugins.zip";
    make_archive(archive, {source / "plugins", source / "Codecs"}, "zip");
    RecordingSink sink;

    auto result = install_components(
        {record("codecs", 10, zip_with(box, "codecs.zip", "codecs", true)), record("plugins", 10, archive)}, dir, sink);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The archives of \"codecs\" and \"plugins\" both hold \"Codecs\"");
    // The clash is found before any swap, so the old codecs folder is left as it was and nothing
    // from plugins appears.
    EXPECT_EQ(read_file(dir / "codecs" / "inside.txt"), "old");
    EXPECT_FALSE(fs::exists(dir / "plugins"));
}

TEST(InstallComponents, StopsAtTheFirstArchiveThatCannotBeUnpackedAndInstallsNoneOfThem) {
    Sandbox box;
    const fs::path dir = box.work("components");
    fs::create_directories(dir);
    const fs::path short_file = box.work("cache") / "broken.zip";
    write_file(short_file, "PK");  // shorter than a signature
    const fs::path third = zip_with(box, "third.zip", "third", true);
    const std::vector<LocalComponent> records = {
        record("first", 1, zip_with(box, "first.zip", "first", true)),
        record("broken", 1, short_file),
        record("third", 1, third),
    };
    RecordingSink sink;
    const log::LogCapture capture;
    auto result = install_components(records, dir, sink);
    ASSERT_FALSE(result);
    // The first one was only staged; its staging folder is gone too.
    EXPECT_TRUE(fs::is_empty(dir));
    // Unpacking stops at the broken archive, so the third archive is never touched and still
    // exists.
    EXPECT_TRUE(fs::exists(third));
    EXPECT_TRUE(capture.contains("Failed to extract file: " + short_file.string()));
    // Two events: one for first and one for broken, announced before its unpack failed; third is
    // never announced.
    EXPECT_EQ(sink.states().size(), 2u);
}

TEST(InstallComponents, AnEmptyListSendsNothing) {
    Sandbox box;
    RecordingSink sink;
    // An empty list succeeds without sending a single event.
    EXPECT_TRUE(install_components({}, box.work("components"), sink));
    EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace larkwell::stage
