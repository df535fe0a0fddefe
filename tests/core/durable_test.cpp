// Making staged trees and folders durable: every kind of root is accepted
// (a folder, a plain file), links are not followed, FIFOs never opened, and a
// missing root is an error that names it. Durability itself cannot be
// observed without cutting the power; the crash tests (tests/faults) cover
// the order of the steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "core/durable.h"
#include "core/uninterruptible.h"
#include "support/paths.h"

namespace larkwell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Durable, TreesAndFoldersSyncAndAMissingRootIsNamed) {
    TempDir temp;
    fs::create_directories(temp / "tree/a/b");
    testing::write_file(temp / "tree/a/b/file", "bytes");
    fs::create_symlink("/nonexistent", temp / "tree/a/dangling");
    // A FIFO is never opened (an open would wait for a writer).
    ASSERT_EQ(::mkfifo((temp / "tree/a/fifo").c_str(), 0600), 0);
    start_tree_write_out(temp / "tree");
    start_tree_write_out(temp / "missing");  // best effort: nothing to report
    EXPECT_TRUE(sync_trees({temp / "tree", temp / "tree/a"}).has_value());
    EXPECT_EQ(sync_folder(temp / "tree", Durability::ordered), 0);
    EXPECT_EQ(sync_folder(temp / "tree", Durability::full), 0);
    EXPECT_NE(sync_folder(temp / "missing", Durability::full), 0);
    auto missing = sync_trees({temp / "missing"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find((temp / "missing").string()), std::string::npos);
}

TEST(Uninterruptible, AQuitWaitsForTheOpenStretchAndNoLongerThanItsLimit) {
    EXPECT_TRUE(wait_until_interruptible(std::chrono::milliseconds(0)));
    std::optional<Uninterruptible> swap(std::in_place);
    EXPECT_FALSE(wait_until_interruptible(std::chrono::milliseconds(50)));
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        swap.reset();
    });
    EXPECT_TRUE(wait_until_interruptible(std::chrono::seconds(30)));
    ends.join();
}

}  // namespace
}  // namespace larkwell
