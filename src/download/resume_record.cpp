/*
 * Turns a ResumeRecord into its JSON text and back, and decides whether a record found on disk may
 * continue a download. In memory a range is half-open [first, end). In the text it is inclusive
 * [first, last], so record_text() and parse_record() convert by one in opposite directions.
 * usable_record() reads through read_record(), then matches the record against the download's
 * shape and against the partial file's length. ResumeJournal pairs a fixed shape with the done_
 * callback and writes snapshots through write() under one mutex, both from its saver task and from
 * save() and save_complete().
 */
#include "download/resume_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/own_file.h"
#include "core/read_file.h"

namespace larkwell::download {

namespace fs = std::filesystem;

std::string record_text(const ResumeRecord& record) {
    nlohmann::json done = nlohmann::json::array();
    // An in-memory range {first 0, end 100} is written as [0, 99].
    for (const ByteRange& range : record.done) done.push_back({range.first, range.end - 1});
    return nlohmann::json{{"url", record.url},
                          {"size", record.size},
                          {"digest", record.digest},
                          {"validator", record.validator},
                          {"done", done}}
        .dump();
}

Result<ResumeRecord> parse_record(std::string_view text) {
    const auto refused = [](std::string_view why) { return fail(ErrorKind::refused_input, std::string(why)); };
    // With exceptions off, text that is no JSON gives a discarded value, which is no object and so
    // is refused just below.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return refused("the record is no JSON object");
    const auto url = json.find("url"), size = json.find("size"), digest = json.find("digest"), done = json.find("done");
    if (url == json.end() || !url->is_string() || size == json.end() || !size->is_number_unsigned() ||
        digest == json.end() || !digest->is_string() || done == json.end() || !done->is_array())
        return refused("the record lacks url, size, digest or done");
    // Only the validator may be absent; it then reads as empty, the same as a record written
    // without one.
    const auto validator = json.find("validator");
    if (validator != json.end() && !validator->is_string()) return refused("the record's validator is no text");
    ResumeRecord record{.url = url->get<std::string>(),
                        .size = size->get<std::uint64_t>(),
                        .digest = digest->get<std::string>(),
                        .validator = validator != json.end() ? validator->get<std::string>() : std::string(),
                        .done = {}};
    for (const auto& range : *done) {
        // is_number_unsigned refuses negative and fractional numbers, so the get<std::uint64_t>()
        // below cannot wrap.
        if (!range.is_array() || range.size() != 2 ||
            !std::ranges::all_of(range, [](const nlohmann::json& n) { return n.is_number_unsigned(); }))
            return refused("a done range of the record is not [first, last]");
        const auto first = range[0].get<std::uint64_t>(), last = range[1].get<std::uint64_t>();
        // last == UINT64_MAX is refused because end = last + 1 would wrap to 0; [5, 9] becomes
        // {first 5, end 10}.
        if (last < first || last == UINT64_MAX) return refused("a done range of the record ends before it starts");
        record.done.push_back({.first = first, .end = last + 1});
    }
    return record;
}

Result<ResumeRecord> read_record(const fs::path& record_file) {
    // A link, a FIFO or a hard link there is no record of ours.
    auto text = read_own_file(record_file, MAX_RECORD_BYTES);
    if (!text) return std::unexpected(text.error());
    return parse_record(*text);
}

// With a validator, only the text before the first '?' or '#' is compared, so "/f.zip?sig=1" and
// "/f.zip?sig=2" both give "/f.zip"; without one the whole text must match.
std::string record_url(std::string_view url, std::string_view validator) {
    if (validator.empty()) return std::string(url);
    return std::string(url.substr(0, url.find_first_of("?#")));
}

Result<ResumeRecord> usable_record(const fs::path& record_file, const fs::path& data_file, const ResumeRecord& shape) {
    const auto refused = [](std::string text) { return fail(ErrorKind::refused_input, std::move(text)); };
    const std::uint64_t size = shape.size;
    auto record = read_record(record_file);
    if (!record) return record;
    // The record's own fields are matched first, each failure with its own reason; the data file
    // is opened only once they all match.
    if (record->validator != shape.validator)
        return refused(fmt::format("the record is of another version of the file (validator {}, now {})",
                                   record->validator.empty() ? "none" : record->validator,
                                   shape.validator.empty() ? "none" : shape.validator));
    if (record_url(record->url, record->validator) != record_url(shape.url, shape.validator))
        return refused("the record is of another URL");
    if (record->size != size)
        return refused(fmt::format("the record is of a file of {} bytes, not {}", record->size, size));
    if (record->digest != shape.digest) return refused("the record is of another digest");
    std::uint64_t needed = 0;  // the file's length must reach the last byte the record counts
    for (const ByteRange& range : record->done) {
        // A range may start exactly where the previous one ended ([0,100) then [100,200)), but not
        // before it: [0,100) then [50,80) is refused.
        if (range.first < needed) return refused("the done ranges of the record overlap or are out of order");
        if (range.end > size)
            return refused(fmt::format("the record counts bytes up to {} in a file of {} bytes", range.end, size));
        needed = range.end;
    }
    // The partial file too must be a plain file of ours: a link, a FIFO or a
    // hard link is not continued (the download replaces it).
    auto data = open_own_file(data_file, O_RDONLY);
    if (!data) return refused(data.error().message);
    struct stat info {};
    // The length is taken with fstat on the descriptor open_own_file gave, not looked up again by
    // path.
    if (::fstat(data->get(), &info) != 0)
        return refused(fmt::format("{}: {}", std::strerror(errno), data_file.string()));
    const auto length = static_cast<std::uint64_t>(info.st_size);
    // needed is the end of the last range, or 0 when there are none; a file longer than that is
    // accepted, and its extra bytes are simply not counted.
    if (length < needed)
        return refused(fmt::format("the file holds {} bytes, the record counts up to {}", length, needed));
    return record;
}

ResumeJournal::ResumeJournal(fs::path record_file, ResumeRecord shape, DoneRanges done)
    : path_(std::move(record_file)), shape_(std::move(shape)), done_(std::move(done)) {
    // The done ranges always come from done_ at snapshot time, so any that shape carries are
    // dropped.
    shape_.done.clear();
}

ResumeJournal::~ResumeJournal() { stop_saving(); }

void ResumeJournal::start() {
    saver_ = spawn([this](std::stop_token stop) {
        // The baseline is the byte count at start, so nothing is written until bytes are added;
        // only the total is compared, so ranges that change with an unchanged total are not
        // written.
        std::uint64_t saved = snapshot().done_bytes();
        while (sleep_unless_stopped(stop, SAVE_INTERVAL)) {
            const ResumeRecord record = snapshot();
            if (record.done_bytes() == saved) continue;
            saved = record.done_bytes();
            (void)write(record);
        }
    });
}

void ResumeJournal::stop_saving() {
    // A journal never started has no valid task to stop; after a stop, saver_ is replaced by a
    // default-constructed Task.
    if (!saver_.valid()) return;
    saver_.request_stop();
    (void)saver_.wait();
    saver_ = Task<void>();
}

ResumeRecord ResumeJournal::snapshot() const {
    ResumeRecord record = shape_;
    record.done = done_();
    return record;
}

Result<> ResumeJournal::write(const ResumeRecord& record) {
    // The mutex keeps the saver task's writes from interleaving with those of save(),
    // save_complete() and discard().
    std::lock_guard lock(write_mutex_);
    // Rewritten every few seconds and cheap to lose: an older record only
    // costs bytes fetched again, so order is enough (no full flush on macOS).
    auto written = write_file_atomic(path_, record_text(record), 0666, Durability::ordered);
    // Only the first failure is logged; every failure is still returned to the caller.
    if (!written && !write_failed_) {
        write_failed_ = true;
        log::info(log::DOWNLOAD, "cannot keep the resume record: {}", written.error().message);
    }
    return written;
}

Result<> ResumeJournal::save() {
    // Stopping first means no periodic write with an older snapshot can land after this one.
    stop_saving();
    return write(snapshot());
}

Result<> ResumeJournal::save_complete() {
    stop_saving();
    ResumeRecord record = shape_;
    // A zero-size file keeps an empty done list rather than a range of no bytes.
    if (record.size > 0) record.done = {{.first = 0, .end = record.size}};
    return write(record);
}

void ResumeJournal::discard() {
    stop_saving();
    std::lock_guard lock(write_mutex_);
    std::error_code ec;
    // The error_code overload ignores both a missing record and a failed removal.
    fs::remove(path_, ec);
}

}  // namespace larkwell::download
