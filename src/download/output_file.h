// The output file of one download, written by all its connections.
//
// create() creates or truncates the file (write access, 0666 before umask);
// open_existing() opens it as it is (a resumed download), creating it when
// missing. Neither follows a link at `path`: a link there fails the call. write_at() writes one whole chunk at its
// absolute offset with one positioned write (several connections may write at once: they never write the same bytes).
// The write is complete (in the file, not queued) when it returns. A write that accepts zero bytes is an error; errors
// carry the operating system's text, name the path and have the kind disk. start_write_out() asks the system to start
// writing a range of the file to the disk without waiting for it (see write_out.h); it may block while the device's
// queue is full, so only the write-back thread calls it. Ownership: the download owns it (unique_ptr) and lends it to
// its connections and its write-back thread, all joined before it goes; the descriptor closes with it. Thread:
// write_at() and start_write_out() may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"
#include "download/byte_range.h"

namespace larkwell::download {

class OutputFile {
public:
    static Result<std::unique_ptr<OutputFile>> create(const std::filesystem::path& path);
    static Result<std::unique_ptr<OutputFile>> open_existing(const std::filesystem::path& path);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Result<> write_at(std::uint64_t offset, std::string_view bytes);
    void start_write_out(ByteRange range);

private:
    OutputFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    const UniqueFd fd_;
    const std::filesystem::path path_;
};

}  // namespace larkwell::download
