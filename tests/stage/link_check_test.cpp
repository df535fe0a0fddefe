// The link check of a staging folder: which links pass, which are refused,
// and that the work grows with the number of links, not with the product of
// links and depth or chain length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "stage/unpack.h"
#include "support/paths.h"

namespace larkwell::stage {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;

TEST(LinkCheck, LinksThatStayInsideTheirEntryPassAndEveryOtherIsRefused) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> links;  // path inside the root -> target
        bool safe;
    };
    const std::vector<Case> cases{
        {"a framework's links", {{"A.app/Versions/Current", "A"}, {"A.app/Foo", "Versions/Current/Foo"}}, true},
        {"a link to a missing file inside", {{"A.app/x", "missing"}}, true},
        {"a link out of the entry", {{"A.app/x", "../B"}}, false},
        {"an absolute link", {{"A.app/x", "/etc"}}, false},
        {"a link through a link out of the entry", {{"A.app/up", ".."}, {"A.app/x", "up/B"}}, false},
        {"a loop", {{"A.app/a", "b"}, {"A.app/b", "a"}}, false},
        {"a link at the top", {{"C", "A.app"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        write_file(temp.path() / "A.app" / "Versions" / "A" / "Foo", "foo");
        fs::create_directories(temp.path() / "B");
        for (const auto& [path, target] : c.links) fs::create_symlink(target, temp.path() / path);
        EXPECT_EQ(check_links(temp.path(), "a.zip").has_value(), c.safe);
    }
}

TEST(LinkCheck, AChainOfFortyLinksPassesAndOneMoreIsRefused) {
    for (const int length : {40, 41}) {
        TempDir temp;
        write_file(temp.path() / "A.app" / "l0", "end");
        for (int i = 1; i <= length; ++i)
            fs::create_symlink(fmt::format("l{}", i - 1), temp.path() / "A.app" / fmt::format("l{}", i));
        EXPECT_EQ(check_links(temp.path(), "a.zip").has_value(), length == 40) << length;
    }
}

TEST(LinkCheck, TheWorkGrowsWithTheLinksNotWithTheirDepthOrTheirChains) {
    TempDir temp;
    fs::path folder = temp.path() / "A.app";
    int links = 0;
    // 300 nested folders, each with a link to its parent's file.
    for (int depth = 0; depth < 300; ++depth) {
        write_file(folder / "file", "x");
        folder /= "d";
        fs::create_directories(folder);
        fs::create_symlink("../file", folder / "up");
        ++links;
    }
    // 30 chains of 39 links each.
    for (int chain = 0; chain < 30; ++chain) {
        const fs::path dir = temp.path() / "A.app" / fmt::format("chain{}", chain);
        write_file(dir / "l0", "end");
        for (int i = 1; i < 40; ++i) {
            fs::create_symlink(fmt::format("l{}", i - 1), dir / fmt::format("l{}", i));
            ++links;
        }
    }
    std::size_t steps = 0;
    ASSERT_TRUE(check_links(temp.path(), "a.zip", &steps));
    EXPECT_LE(steps, static_cast<std::size_t>(links) * 8) << "steps per link: " << steps / links;
}

}  // namespace
}  // namespace larkwell::stage
