// Something else where one of the installer's own files belongs: a hard link
// to a file of the user, a FIFO, a folder, a symbolic link to a file, to a
// FIFO or to a folder of the user, at the journal, the registry, the lock, a
// partial download and its resume record, the log, the temporaries of the
// journal's and the registry's writes, and the components folder. An installation with
// the feed in reach must neither hang (a FIFO blocks a plain open for good),
// nor write through to the user's files, and must name what it found and
// where. It then installs the release, except over a folder at the registry,
// the lock or the log, which may hold someone's files: that run fails naming
// it, and the folder and the previous state stay as they were.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/file_name.h"
#include "fault_world.h"
#include "installer_process.h"

namespace larkwell::faults_test {
namespace {

#ifdef LARKWELL_INSTALLER_EXE

// How the run names what it found there.
enum class Kind {
    file,       // "<what> where a plain file belongs: <path>"
    temporary,  // removed by the start-up sweep
    folder,     // a folder belongs there: anything else is replaced
};

struct Place {
    const char* name;
    std::function<fs::path(const Sandbox&, const World&)> path;
    bool keeps_a_folder = false;  // a folder there fails the run instead of going
    Kind kind = Kind::file;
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
    {"the log", [](const Sandbox& box, const World&) { return process_log_path(box); }, true},
    {"a temporary of the journal's write",
     [](const Sandbox& box, const World&) { return data_path(box) / ".installer-journal.json.tmp-1-1"; }, false,
     Kind::temporary},
    {"a temporary of the registry's write",
     [](const Sandbox& box, const World&) { return data_path(box) / ".componments.json.tmp-1-1"; }, false,
     Kind::temporary},
    {"the components folder", [](const Sandbox& box, const World&) { return process_components_path(box); }, false,
     Kind::folder},
};

// The user's things the odd files lead to, in ~/Documents: a file, a FIFO
// and a folder named like a component.
struct Users {
    fs::path documents;
    fs::path file = documents / "precious.bin";
    fs::path fifo = documents / "pipe";
    fs::path folder = documents / "codecs";
};

struct Odd {
    const char* name;
    const char* named;  // how the installer names it
    std::function<void(const fs::path& place, const Users& users)> plant;
};

const Odd ODD_FILES[] = {
    {"a hard link to a file of the user", "a file with 2 hard links",
     [](const fs::path& place, const Users& users) { fs::create_hard_link(users.file, place); }},
    {"a FIFO", "a FIFO", [](const fs::path& place, const Users&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
    {"a folder", "a folder", [](const fs::path& place, const Users&) { fs::create_directories(place / "inside"); }},
    {"a link to a file of the user", "a symbolic link",
     [](const fs::path& place, const Users& users) { fs::create_symlink(users.file, place); }},
    {"a link to a FIFO of the user", "a symbolic link",
     [](const fs::path& place, const Users& users) { fs::create_symlink(users.fifo, place); }},
    {"a link to a folder of the user", "a symbolic link",
     [](const fs::path& place, const Users& users) { fs::create_symlink(users.documents, place); }},
};

// Every entry under `folder` with its type and, for files, its bytes.
std::string listing_of(const fs::path& folder) {
    std::string text;
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto type = it->symlink_status().type();
        std::string line = fs::relative(it->path(), folder).string();
        if (type == fs::file_type::regular) line += " = " + testing::read_file(it->path());
        if (type == fs::file_type::fifo) line += " (FIFO)";
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The line that names the odd entry at `place`.
bool named_in(const std::string& output, const Place& place_of, const Odd& odd, const fs::path& place) {
    const std::string quoted = "\"" + place.string() + "\"";
    switch (place_of.kind) {
    case Kind::temporary:
        return output.find("removing " + quoted + " left by a write that did not end") != std::string::npos;
    case Kind::folder:
        return output.find("removing " + quoted + " where the components folder belongs") != std::string::npos;
    case Kind::file: break;
    }
    // The downloader names a link it removes in its own words.
    return output.find(fmt::format("{} where a plain file belongs: {}", odd.named, place.string())) !=
               std::string::npos ||
           (std::string_view(odd.named) == "a symbolic link" &&
            output.find("removing the link " + quoted) != std::string::npos);
}

TEST(OddFiles, AnOddFileWhereTheInstallerKeepsItsOwnNeitherHangsNorIsWrittenThroughAndIsNamed) {
    const Release& release = small_release();
    testing::EnvVar closed_https("HTTPS_PROXY", "http://127.0.0.1:1");
    for (const Place& place_of : PLACES) {
        for (const Odd& odd : ODD_FILES) {
            // A folder is what belongs at the components folder.
            if (place_of.kind == Kind::folder && std::string_view(odd.named) == "a folder") continue;
            SCOPED_TRACE(fmt::format("{} at {}", odd.name, place_of.name));
            Sandbox box(WITH_OLD_COPY);
            World world(release);
            const fs::path place = place_of.path(box, world);
            fs::create_directories(place.parent_path());
            const Users users{.documents = box.home() / "Documents"};
            testing::write_file(users.file, std::string(4096, 'p'));
            ASSERT_EQ(::mkfifo(users.fifo.c_str(), 0600), 0);
            testing::write_file(users.folder / "VERSION", "the user's own");
            const std::string documents = listing_of(users.documents);
            odd.plant(place, users);

            const int status =
                run_installer_within(box, world.downloads.url(World::FEED_PATH), std::chrono::seconds(60));
            ASSERT_NE(status, HUNG) << "the installer hung\n" << output_of(box);
            EXPECT_EQ(listing_of(users.documents), documents) << "written through";
            if (place_of.keeps_a_folder && std::string_view(odd.named) == "a folder") {
                EXPECT_NE(status, 0) << output_of(box);
                EXPECT_TRUE(fs::is_directory(place / "inside")) << "the folder went";
                EXPECT_FALSE(fs::exists(installed_app_path(box))) << "installed over it";
            } else {
                EXPECT_EQ(status, 0) << output_of(box);
                EXPECT_EQ(whole_version(box, release), "") << output_of(box);
            }
            EXPECT_TRUE(named_in(output_of(box), place_of, odd, place))
                << "no line names " << odd.named << " at " << place << "\n"
                << output_of(box);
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
