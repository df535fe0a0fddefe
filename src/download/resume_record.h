// The state record of an unfinished download, kept beside its temporary file
// ("<name>.download.resume" beside "<name>.download"), so that a later run
// (after a kill, a network loss longer than the retries, or a quit) continues
// each range where it ended instead of starting over.
//
// The record names what it is a record of: the URL, the file's size and the
// feed's digest text, and the part plan with the bytes done per part. It is
// one small JSON object:
//   {"url": "...", "size": N, "digest": "...", "parts": [[first, last, done], ...]}
// "done" counts bytes from the part's first byte that are in the file: the
// record is written only after the bytes it counts were written, so it never
// claims more than the file holds (up to a power loss, which the final digest
// catches).
//
// usable_record() reads a record and says whether the download described by
// its arguments may continue from it; the error text says why not ("the
// record is of another URL", "the file holds N bytes, the record counts up
// to M", the file error of a record that cannot be read, ...). Anything that does not match exactly is not
// used: the download then starts afresh.
//
// ResumeJournal keeps the record of one running download: the parts report
// the offset they reached (any thread, no I/O on their path), and a task of
// the journal's own writes the record atomically at most every SAVE_INTERVAL
// when something changed. save() writes it at once (after a failure, so the
// record matches the file exactly); discard() removes it. A record that
// cannot be written costs only the resume: the error is logged once.
// Thread: report_offset() from the part threads; the rest from the thread
// that owns the download. Destroying the journal stops and joins its task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "download/part_plan.h"

namespace larkwell::download {

inline constexpr std::string_view RECORD_SUFFIX = ".resume";
inline constexpr std::chrono::milliseconds SAVE_INTERVAL{250};
inline constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

struct PartState {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t done = 0;  // bytes in the file from `first` on
    bool operator==(const PartState&) const = default;
};

struct ResumeRecord {
    std::string url;
    std::uint64_t size = 0;
    std::string digest;  // the feed's text; empty when the feed gives none
    std::vector<PartState> parts;
    bool operator==(const ResumeRecord&) const = default;

    // A record of nothing done yet for `plan`.
    static ResumeRecord fresh(std::string url, std::string digest, const PartPlan& plan);
    std::uint64_t done() const;  // bytes done in all parts
};

std::string record_text(const ResumeRecord& record);
// Errors: the reason the text is no record (kind refused_input).
Result<ResumeRecord> parse_record(std::string_view text);
// The record in `record_file` (at most MAX_RECORD_BYTES). Errors: the file's
// (kind disk), or parse_record()'s.
Result<ResumeRecord> read_record(const std::filesystem::path& record_file);

// The record at `record_file`, when it describes this download (same URL,
// size and digest text, the same ranges as `plan`, no part done past its
// range) and `data_file` holds at least every byte it counts.
Result<ResumeRecord> usable_record(const std::filesystem::path& record_file, const std::filesystem::path& data_file,
                                   std::string_view url, std::string_view digest, const PartPlan& plan);

class ResumeJournal {
public:
    ResumeJournal(std::filesystem::path record_file, const ResumeRecord& start);
    ~ResumeJournal();
    ResumeJournal(const ResumeJournal&) = delete;
    ResumeJournal& operator=(const ResumeJournal&) = delete;

    // Part `part` has every byte before `offset` (absolute, in the file).
    void report_offset(std::size_t part, std::uint64_t offset);
    // Starts the periodic saving.
    void start();
    // Stops the periodic saving and writes the record now.
    Result<> save();
    // Stops the periodic saving and writes the record with every part done.
    Result<> save_complete();
    // Stops the periodic saving and removes the record.
    void discard();
    ResumeRecord snapshot() const;
    const std::filesystem::path& path() const { return path_; }

private:
    void stop_saving();
    Result<> write();

    std::filesystem::path path_;
    ResumeRecord shape_;  // url, size, digest and ranges; `done` lives in done_
    std::unique_ptr<std::atomic<std::uint64_t>[]> done_;
    std::atomic<std::uint64_t> changes_{0};
    std::mutex write_mutex_;
    bool write_failed_ = false;  // guarded by write_mutex_
    Task<void> saver_;
};

}  // namespace larkwell::download
