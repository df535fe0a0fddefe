// The names of a run's cache folders and the folders themselves.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "install/cache_folders.h"
#include "support/paths.h"

namespace larkwell::install {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;

// Every row must come back exactly as listed, with no two names equal once letter case is ignored,
// and with the same list on a second call.
TEST(CacheFolders, NoTwoArchivesOfARunShareAFolderEvenIgnoringCaseAndTheSameFeedGivesTheSameNames) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> names;
    };
    // In these rows a repeated key gets a numbered name, and where another key already holds that
    // name the number repeats: the second and third "x" beside keys "x.1" and "x.2" become "x.1.1"
    // and "x.2.2". "installer" after "Installer" becomes "installer.1".
    const std::vector<Case> cases{
        {{"codecs", "plugins", "installer"}, {"codecs", "plugins", "installer"}},
        {{"a", "a", "a.1", "installer"}, {"a", "a.1.1", "a.1", "installer"}},
        {{"a", "a", "A.1", "installer"}, {"a", "a.1.1", "A.1", "installer"}},
        {{"Installer", "installer"}, {"Installer", "installer.1"}},
        {{"x", "x", "x", "x.1", "x.2"}, {"x", "x.1.1", "x.2.2", "x.1", "x.2"}},
    };
    for (const auto& c : cases) {
        const auto names = cache_folder_names(c.keys);
        EXPECT_EQ(names, c.names);
        std::set<std::string> folded;
        for (const auto& name : names) {
            std::string lower = name;
            // Passing each byte through unsigned char keeps bytes above 127 valid input for
            // std::tolower. An insert that reports false means two names meet once case is
            // ignored.
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_TRUE(folded.insert(lower).second) << name << " is shared";
        }
        EXPECT_EQ(cache_folder_names(c.keys), names) << "a later run of the same feed resumes in the same folders";
    }
}

// An exact repeat such as "codecs" twice passes. Only a pair that is equal after case folding is
// refused, and the message quotes the earlier role first.
TEST(CacheFolders, RolesThatDifferOnlyInCaseAreRefusedNamingBoth) {
    EXPECT_TRUE(check_distinct_roles({"codecs", "plugins", "codecs"}));
    auto refused = check_distinct_roles({"codecs", "Plug", "x", "plug"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Component roles \"Plug\" and \"plug\" differ only in letter case");
}

// The four names cover a regular file, a link to a real folder, a dangling link and a missing
// path. symlink_status does not follow links, so a directory result means the link itself was
// replaced. The victim's file surviving and "nowhere" never appearing show that no link target was
// touched.
TEST(CacheFolders, AFileOrALinkWhereAFolderBelongsIsReplacedByAFolderAndNothingIsFollowed) {
    TempDir temp;
    const fs::path victim = temp.path() / "victim";
    write_file(victim / "keep.txt", "keep");
    write_file(temp.path() / "cache" / "file", "an earlier version's archive");
    fs::create_directory_symlink(victim, temp.path() / "cache" / "link");
    fs::create_symlink(temp.path() / "nowhere", temp.path() / "cache" / "dangling");
    for (const std::string name : {"file", "link", "dangling", "fresh"}) {
        ASSERT_TRUE(prepare_cache_folder(temp.path() / "cache" / name)) << name;
        EXPECT_EQ(fs::symlink_status(temp.path() / "cache" / name).type(), fs::file_type::directory) << name;
    }
    EXPECT_TRUE(fs::exists(victim / "keep.txt"));
    EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));
}

}  // namespace
}  // namespace larkwell::install
