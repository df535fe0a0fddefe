// The registry "componments.json": its text, its file, and the total size of
// a release's archives.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install/registry.h"
#include "install/sandbox.h"

namespace larkwell::install {
namespace {

using larkwell::testing::read_file;
using larkwell::testing::write_file;
namespace fs = std::filesystem;
using test::Sandbox;

// Where each record's role is installed in `dir`, as the run's staging tells it.
std::map<std::string, fs::path> places_in(const fs::path& dir, const std::vector<stage::LocalComponent>& records) {
    // Builds a role-to-path map from the staging rule; records sharing a role collapse into one
    // entry, so the map holds the path for that role once.
    std::map<std::string, fs::path> places;
    for (const auto& record : records) places[record.role] = stage::installed_location(dir, record.role);
    return places;
}

// Checks the exact text and file mode of the registry, built from three records where the role
// "codecs" appears twice.
TEST(ComponentsRegistry, IsOneCompactObjectWithMembersInFieldOrderAndTheLaterRecordOfARoleWins) {
    Sandbox box;
    // The directory name holds a space and double quotes, so the expected text below must carry
    // them JSON-escaped.
    const fs::path dir = box.work("components dir \"q\"");
    fs::create_directories(dir / "codecs");
    // The second "codecs" record (2.0, size 7, md5 "abc") must replace the first. The md5 of
    // node_modules is left empty and serialises as "".
    const std::vector<stage::LocalComponent> records = {
        {.role = "node_modules", .version = "1.2.0", .size = 1048576, .md5 = {}, .path = "/cache/a"},
        {.role = "codecs",
         .version = "1.0",
         .size = 5,
         .md5 = sys::ExpectedDigest::from_text("old"),
         .path = "/cache/b"},
        {.role = "codecs",
         .version = "2.0",
         .size = 7,
         .md5 = sys::ExpectedDigest::from_text("abc"),
         .path = "/cache/c"},
    };
    const fs::path file = box.work("componments.json");
    // Sets umask 022 so that the expected 0644 mode does not depend on the umask of the process
    // running the tests; it is restored right after.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write_components_json(file, components_json_text(records, places_in(dir, records))));
    ::umask(old_mask);

    // d is the directory as a JSON string literal, quotes included; dropping its last character
    // lets each path suffix go inside the same string.
    const std::string d = nlohmann::json(dir.string()).dump();
    // No whitespace anywhere. Members appear as role, version, size, md5, path. node_modules
    // points to node_modules.asar because no folder of that name exists yet, while codecs points
    // to the folder created above.
    const std::string expected =
        "{\"node_modules\":{\"role\":\"node_modules\",\"version\":\"1.2.0\",\"size\":1048576,"
        "\"md5\":\"\",\"path\":" +
        d.substr(0, d.size() - 1) + "/node_modules.asar\"}," +
        "\"codecs\":{\"role\":\"codecs\",\"version\":\"2.0\",\"size\":7,\"md5\":\"abc\","
        "\"path\":" +
        d.substr(0, d.size() - 1) + "/codecs\"}}";
    EXPECT_EQ(read_file(file), expected);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the permission bits are compared: the written file must be rw-r--r--.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // A folder named node_modules is what the registry then points to.
    fs::create_directories(dir / "node_modules");
    // Once a node_modules folder exists, the same staging rule returns the folder instead of the
    // .asar path.
    EXPECT_EQ(stage::installed_location(dir, "node_modules"), dir / "node_modules");
    // No records give an empty object, not an empty string.
    EXPECT_EQ(components_json_text({}, places_in(dir, {})), "{}");
}

TEST(ComponentsRegistry, RewritesTheWholeFileAndReportsAnUnwritablePath) {
    Sandbox box;
    const fs::path file = box.work("componments.json");
    // 200 bytes of prior content: a write that only overwrote the start would leave "{}" followed
    // by leftover x's.
    write_file(file, std::string(200, 'x'));
    ASSERT_TRUE(write_components_json(file, components_json_text({}, {})));
    EXPECT_EQ(read_file(file), "{}");
    fs::create_directories(box.work("taken"));
    // A path that is a directory cannot be written, and this is reported as false rather than
    // thrown.
    EXPECT_FALSE(write_components_json(box.work("taken"), components_json_text({}, {})));
}

TEST(TotalDownloadSize, SumsEveryComponentAndTheApplicationArchive) {
    feed::Release release;
    release.components = {{.role = "a", .archive = {.version = "1", .url = "u", .digest = {}, .size = 30}}};
    release.app = {.version = "1", .url = "u", .digest = {}, .size = 70};
    // 30 from the one component plus 70 from the app archive gives 100; a default release with no
    // archives sums to 0.
    EXPECT_EQ(calc_totol_download_size(release), 100u);
    EXPECT_EQ(calc_totol_download_size(feed::Release{}), 0u);
}

}  // namespace
}  // namespace larkwell::install
