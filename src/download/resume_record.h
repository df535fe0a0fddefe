// The state record of an unfinished download, kept beside its temporary file
// ("<name>.download.resume" beside "<name>.download"), so that a later run
// (after a kill, a network loss longer than the retries, or a quit) fetches
// only the bytes the file does not hold yet instead of starting over.
//
// The record names what it is a record of (the URL, the file's size, the
// feed's digest text and the server's validator: see record_url()) and the
// bytes in the file, as byte ranges in file order with inclusive ends. It is
// one small JSON object:
//   {"url": "...", "size": N, "digest": "...", "validator": "...",
//    "done": [[first, last], ...]}
// It is written only after the bytes it counts were written, so it never
// claims more than the file holds (up to a power loss, which the final digest
// catches). A record of an earlier format (ranges per part) is not a record:
// it is ignored and the download starts afresh. A record without a
// validator (written before validators were kept) has none.
//
// record_url(url, validator) is what a record's URL is matched by: the URL
// without its query when the server gave a validator, so that a URL signed
// anew for every feed request (same path, same bytes, same validator)
// resumes, and the validator, sent as If-Range with every range, keeps the
// bytes of another version out; the whole URL when the server gave none
// (the query may then be all that names the version: "?t=1.2.0").
//
// usable_record() reads a record and says whether the download described by
// its arguments may continue from it; the error text says why not ("the
// record is of another URL", "the file holds N bytes, the record counts up to
// M", the file error of a record that cannot be read, ...). Anything that does
// not match exactly is not used: the download then starts afresh.
//
// ResumeJournal keeps the record of one running download. It asks `done` (the
// download's piece queue) for the bytes in the file; a task of the journal's
// own writes the record atomically at most every SAVE_INTERVAL when that
// changed. save() writes it at once (after a failure, so that the record
// matches the file exactly); discard() removes it. A record that cannot be
// written costs only the resume: the error is logged once.
// Thread: all members from the thread that owns the download; `done` is called
// from the journal's task too. Destroying the journal stops and joins its task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "download/byte_range.h"

namespace larkwell::download {

inline constexpr std::string_view RECORD_SUFFIX = ".resume";
inline constexpr std::chrono::milliseconds SAVE_INTERVAL{250};
inline constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

struct ResumeRecord {
    std::string url;
    std::uint64_t size = 0;
    std::string digest;           // the feed's text; empty when the feed gives none
    std::string validator{};      // the server's strong ETag or Last-Modified; empty when it gave none
    std::vector<ByteRange> done;  // in the file, in file order, disjoint
    bool operator==(const ResumeRecord&) const = default;

    std::uint64_t done_bytes() const { return total_length(done); }
};

std::string record_text(const ResumeRecord& record);
// Errors: the reason the text is no record (kind refused_input).
Result<ResumeRecord> parse_record(std::string_view text);
// The record in `record_file` (at most MAX_RECORD_BYTES), read only from a
// plain file of ours (read_own_file). Errors: the file's (kind disk; kind
// refused_input for a link, a FIFO, a folder or a hard link there), or
// parse_record()'s.
Result<ResumeRecord> read_record(const std::filesystem::path& record_file);

std::string record_url(std::string_view url, std::string_view validator);

// The record at `record_file`, when it describes this download (the same
// record_url(), size, digest text and validator; done ranges in order,
// disjoint and inside the file) and `data_file`, a plain file of ours
// (core/own_file.h), holds at least every byte it counts. `shape` gives the
// download's URL, size, digest and validator.
Result<ResumeRecord> usable_record(const std::filesystem::path& record_file, const std::filesystem::path& data_file,
                                   const ResumeRecord& shape);

class ResumeJournal {
public:
    using DoneRanges = std::function<std::vector<ByteRange>()>;

    // `shape` gives the URL, size and digest; `done` the bytes in the file.
    ResumeJournal(std::filesystem::path record_file, ResumeRecord shape, DoneRanges done);
    ~ResumeJournal();
    ResumeJournal(const ResumeJournal&) = delete;
    ResumeJournal& operator=(const ResumeJournal&) = delete;

    // Starts the periodic saving.
    void start();
    // Stops the periodic saving and writes the record now.
    Result<> save();
    // Stops the periodic saving and writes the record with every byte done.
    Result<> save_complete();
    // Stops the periodic saving and removes the record.
    void discard();
    ResumeRecord snapshot() const;

private:
    void stop_saving();
    Result<> write(const ResumeRecord& record);

    std::filesystem::path path_;
    ResumeRecord shape_;  // url, size and digest; the bytes done come from done_
    DoneRanges done_;
    std::mutex write_mutex_;
    bool write_failed_ = false;  // guarded by write_mutex_
    Task<void> saver_;
};

}  // namespace larkwell::download
