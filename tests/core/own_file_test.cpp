// Opening the installer's own files when something else was put where one
// belongs: a symbolic link, a hard link to someone's file, a FIFO, a folder.
// None of them may be read as ours, written through or waited on; each
// refusal names what was found and where; replacing one never touches what
// it led to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/own_file.h"
#include "core/read_file.h"
#include "support/paths.h"

namespace larkwell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// `named` is the start of the refusal message, and `plant` creates the entry at `place`, possibly
// pointing to `precious`.
struct Odd {
    const char* name;
    const char* named;  // what the error calls it
    std::function<void(const fs::path& place, const fs::path& precious)> plant;
};

// The hard-link case raises `precious`'s link count to 2. The last case is refused as a symbolic
// link, not as the FIFO it leads to.
const Odd ODD_FILES[] = {
    {"symbolic link", "a symbolic link",
     [](const fs::path& place, const fs::path& precious) { fs::create_symlink(precious, place); }},
    {"hard link", "a file with 2 hard links",
     [](const fs::path& place, const fs::path& precious) { fs::create_hard_link(precious, place); }},
    {"FIFO", "a FIFO", [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
    {"folder", "a folder", [](const fs::path& place, const fs::path&) { fs::create_directories(place / "inside"); }},
    {"link to a FIFO", "a symbolic link",
     [](const fs::path& place, const fs::path& precious) {
         // The FIFO is made beside `precious`, inside the same temporary folder.
         const fs::path fifo = precious.parent_path() / "fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, place);
     }},
};

TEST(OwnFile, AnythingButAPlainFileIsRefusedWithWhatItIsAndNeverReadWrittenOrWaitedOn) {
    for (const Odd& odd : ODD_FILES) {
        // Opening a FIFO read-only blocks until a writer appears, so the loop finishing shows no
        // open waited on one.
        for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
            SCOPED_TRACE(::testing::Message() << odd.name << ", flags " << flags);
            // A fresh folder on every round, so no entry from an earlier round stays in place.
            TempDir temp;
            const fs::path precious = temp / "precious.bin";
            testing::write_file(precious, "the user's bytes");
            const fs::path place = temp / "own";
            odd.plant(place, precious);

            auto opened = open_own_file(place, flags);
            ASSERT_FALSE(opened.has_value());
            EXPECT_TRUE(is_odd_file(opened.error()));
            EXPECT_EQ(opened.error().message,
                      std::string(odd.named) + " where a plain file belongs: " + place.string());
            // Unchanged even with `O_TRUNC` through the link.
            EXPECT_EQ(testing::read_file(precious), "the user's bytes");

            // Reading refuses the same entries.
            auto read = read_own_file(place);
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(is_odd_file(read.error())) << read.error().message;
        }
    }
}

TEST(OwnFile, ReplacingRemovesTheOddEntryItselfAndLeavesWhatItLedToAlone) {
    for (const Odd& odd : ODD_FILES) {
        SCOPED_TRACE(odd.name);
        TempDir temp;
        const fs::path precious = temp / "precious.bin";
        testing::write_file(precious, "the user's bytes");
        const fs::path place = temp / "own";
        odd.plant(place, precious);

        // `OddFolder::remove` lets a folder go as well. Each entry is replaced by a new plain file
        // with one link, while `precious` keeps its bytes.
        auto replaced = replace_own_file(place, O_WRONLY | O_TRUNC, 0666, OddFolder::remove);
        ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
        ASSERT_EQ(::write(replaced->get(), "ours", 4), 4);
        EXPECT_EQ(testing::read_file(place), "ours");
        EXPECT_EQ(testing::read_file(precious), "the user's bytes");
        struct stat info {};
        ASSERT_EQ(::lstat(place.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_nlink, 1u);
    }
}

TEST(OwnFile, AFolderIsKeptUnlessItsRemovalWasAskedFor) {
    TempDir temp;
    const fs::path place = temp / "own";
    testing::write_file(place / "inside", "someone's");
    // Without the removal argument, the folder and its contents stay and the call fails.
    auto kept = replace_own_file(place, O_RDWR);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().message, "a folder where a plain file belongs: " + place.string());
    EXPECT_EQ(testing::read_file(place / "inside"), "someone's");
}

TEST(OwnFile, APlainFileOfOursOpensAndTruncatesAsAsked) {
    TempDir temp;
    const fs::path place = temp / "own";
    EXPECT_FALSE(open_own_file(place, O_RDONLY).has_value());
    // A missing file fails to open but is not counted as odd.
    EXPECT_FALSE(is_odd_file(open_own_file(place, O_RDONLY).error())) << "missing is not odd";
    testing::write_file(place, "old contents");
    EXPECT_EQ(read_own_file(place), std::string("old contents"));
    auto truncated = replace_own_file(place, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(truncated.has_value());
    EXPECT_EQ(testing::read_file(place), "");
}

}  // namespace
}  // namespace larkwell
