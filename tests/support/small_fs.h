// A small file system of its own (tmpfs of a given size) for the tests of a
// full disk: writes into it fail with ENOSPC once it is full, while the rest
// of the machine is untouched.
//
// Mounting needs the right to mount (root, and a container that allows it).
// Where it is not allowed, mounted() is false and skip_reason() says why; the
// test then skips with that message:
//
//   SmallFileSystem small(256 * 1024);
//   if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
//
// The file system is unmounted (lazily) and its folder removed on destruction.
// Thread: one test thread.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/paths.h"

namespace larkwell::testing {

class SmallFileSystem {
public:
    explicit SmallFileSystem(std::uint64_t bytes) {
        root_ = dir_.path() / "small";
        std::filesystem::create_directory(root_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            reason_ =
                std::string("no small file system for this test: mounting a tmpfs failed: ") + std::strerror(errno);
        }
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return reason_; }
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

    // Bytes still free for an ordinary user of the file system.
    std::uint64_t free_bytes() const {
        struct statvfs info {};
        if (::statvfs(root_.c_str(), &info) != 0) return 0;
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }

    // Fills the file system up to about `leave` free bytes with one file
    // "filler". Other writers may take space meanwhile: a short write is fine.
    void fill(std::uint64_t leave = 0) const {
        const std::uint64_t free = free_bytes();
        if (free <= leave) return;
        std::ofstream out(root_ / "filler", std::ios::binary | std::ios::trunc);
        const std::string block(64 * 1024, 'x');
        for (std::uint64_t left = free - leave; left > 0 && out;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }

private:
    TempDir dir_;
    std::filesystem::path root_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace larkwell::testing
