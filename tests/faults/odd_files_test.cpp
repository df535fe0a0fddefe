// Something else where one of the installer's own files belongs: a hard link
// to a file of the user, a FIFO, a folder, a symbolic link to a file of the
// user, at the journal, the registry, the lock, a partial download and its
// resume record. An installation with the feed in reach must neither hang
// (a FIFO blocks a plain open for good), nor write through to the user's
// file, and must name what it found and where. It then installs the release,
// except over a folder at the registry or the lock, which may hold someone's
// files: that run fails naming it, and the folder and the previous state
// stay as they were.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/file_name.h"
#include "fault_world.h"
#include "installer_process.h"

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_INSTALLER_EXE

struct Place {
    const char* name;
    std::function<fs::path(const Sandbox&, const World&)> path;
    bool keeps_a_folder = false;  // a folder there fails the run instead of going
};

fs::path partial_download(const Sandbox& box, const World& world) {
    const std::string url = world.downloads.url(World::file_path(world.release.app_archive_name));
    return data_path(box) / "installer-cache" / "installer" / (download::get_file_name(url) + ".download");
}

const Place PLACES[] = {
    {"the journal", [](const Sandbox& box, const World&) { return data_path(box) / "installer-journal.json"; }},
    {"the registry", [](const Sandbox& box, const World&) { return registry_path(box); }, true},
    {"the lock", [](const Sandbox& box, const World&) { return data_path(box) / "installer.lock"; }, true},
    {"the partial download", partial_download},
    {"the resume record",
     [](const Sandbox& box, const World& world) { return fs::path(partial_download(box, world)) += ".resume"; }},
};

struct Odd {
    const char* name;
    const char* named;  // how the installer names it
    std::function<void(const fs::path& place, const fs::path& precious)> plant;
};

const Odd ODD_FILES[] = {
    {"a hard link to a file of the user", "a file with 2 hard links",
     [](const fs::path& place, const fs::path& precious) { fs::create_hard_link(precious, place); }},
    {"a FIFO", "a FIFO", [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
    {"a folder", "a folder", [](const fs::path& place, const fs::path&) { fs::create_directories(place / "inside"); }},
    {"a link to a file of the user", "a symbolic link",
     [](const fs::path& place, const fs::path& precious) { fs::create_symlink(precious, place); }},
};

TEST(OddFiles, AnOddFileWhereTheInstallerKeepsItsOwnNeitherHangsNorIsWrittenThroughAndIsNamed) {
    const Release& release = small_release();
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    for (const Place& place_of : PLACES) {
        for (const Odd& odd : ODD_FILES) {
            SCOPED_TRACE(fmt::format("{} at {}", odd.name, place_of.name));
            Sandbox box(WITH_OLD_COPY);
            World world(release);
            const fs::path place = place_of.path(box, world);
            fs::create_directories(place.parent_path());
            const fs::path precious = box.home() / "Documents" / "precious.bin";
            fs::create_directories(precious.parent_path());
            const std::string bytes(4096, 'p');
            testing::write_file(precious, bytes);
            odd.plant(place, precious);

            const int status =
                run_installer_within(box, world.downloads.url(World::FEED_PATH), std::chrono::seconds(60));
            ASSERT_NE(status, HUNG) << "the installer hung\n" << output_of(box);
            EXPECT_EQ(testing::read_file(precious), bytes) << "written through";
            if (place_of.keeps_a_folder && std::string_view(odd.named) == "a folder") {
                EXPECT_NE(status, 0) << output_of(box);
                EXPECT_TRUE(fs::is_directory(place / "inside")) << "the folder went";
                EXPECT_FALSE(fs::exists(installed_app_path(box))) << "installed over it";
            } else {
                EXPECT_EQ(status, 0) << output_of(box);
                EXPECT_EQ(whole_version(box, release), "") << output_of(box);
            }
            // Named: what was found and where (the downloader names a link it
            // removes in its own words).
            const std::string output = output_of(box);
            const std::string quoted = "\"" + place.string() + "\"";
            const bool named = output.find(fmt::format("{} where a plain file belongs: {}", odd.named,
                                                       place.string())) != std::string::npos ||
                               (std::string_view(odd.named) == "a symbolic link" &&
                                output.find("removing the link " + quoted) != std::string::npos);
            EXPECT_TRUE(named) << "no line names " << odd.named << " at " << place << "\n" << output;
        }
    }
}

#else

TEST(OddFiles, AnOddFileWhereTheInstallerKeepsItsOwnNeitherHangsNorIsWrittenThroughAndIsNamed) {
    GTEST_SKIP() << "built without the installer executable";
}

#endif

}  // namespace
}  // namespace larkwell::faults_test
