// The output file of one download, shared by its parts.
//
// create() creates or truncates the file (write access, 0666 before umask).
// write_at() takes the file's lock for exactly one positioned whole-chunk
// write, so chunks of different parts never interleave and each lands at its
// own offset. The write is complete (in the file, not queued) when it
// returns. A write that accepts zero bytes is an error; errors carry the
// operating system's text.
// Errors name the path and carry the kind disk.
// Ownership: the download holds it by shared_ptr and lends it to its parts,
// which it joins; the descriptor closes with the last owner.
// Thread: write_at() may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.h"

namespace larkwell::download {

class OutputFile {
public:
    static Result<std::shared_ptr<OutputFile>> create(const std::filesystem::path& path);
    // Opens the file for writing as it is (a resumed download), creating it when missing.
    static Result<std::shared_ptr<OutputFile>> open_existing(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Result<> write_at(std::uint64_t offset, std::string_view bytes);

private:
    OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
    std::mutex mutex_;
};

}  // namespace larkwell::download
