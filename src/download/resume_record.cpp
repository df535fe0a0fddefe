#include "download/resume_record.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/read_file.h"

namespace larkwell::download {

namespace fs = std::filesystem;

ResumeRecord ResumeRecord::fresh(std::string url, std::string digest, const PartPlan& plan) {
    ResumeRecord record{.url = std::move(url), .size = plan.total, .digest = std::move(digest), .parts = {}};
    for (const auto& [first, last] : plan.ranges) record.parts.push_back({.first = first, .last = last, .done = 0});
    return record;
}

std::uint64_t ResumeRecord::done() const {
    std::uint64_t sum = 0;
    for (const PartState& part : parts) sum += part.done;
    return sum;
}

std::string record_text(const ResumeRecord& record) {
    nlohmann::json parts = nlohmann::json::array();
    for (const PartState& part : record.parts) parts.push_back({part.first, part.last, part.done});
    return nlohmann::json{{"url", record.url}, {"size", record.size}, {"digest", record.digest}, {"parts", parts}}
        .dump();
}

Result<ResumeRecord> parse_record(std::string_view text) {
    const auto refused = [](std::string_view why) { return fail(ErrorKind::refused_input, std::string(why)); };
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return refused("the record is no JSON object");
    const auto url = json.find("url"), size = json.find("size"), digest = json.find("digest"),
               parts = json.find("parts");
    if (url == json.end() || !url->is_string() || size == json.end() || !size->is_number_unsigned() ||
        digest == json.end() || !digest->is_string() || parts == json.end() || !parts->is_array())
        return refused("the record lacks url, size, digest or parts");
    ResumeRecord record{.url = url->get<std::string>(),
                        .size = size->get<std::uint64_t>(),
                        .digest = digest->get<std::string>(),
                        .parts = {}};
    for (const auto& part : *parts) {
        if (!part.is_array() || part.size() != 3 ||
            !std::ranges::all_of(part, [](const nlohmann::json& n) { return n.is_number_unsigned(); }))
            return refused("a part of the record is not [first, last, done]");
        record.parts.push_back({.first = part[0].get<std::uint64_t>(),
                                .last = part[1].get<std::uint64_t>(),
                                .done = part[2].get<std::uint64_t>()});
    }
    return record;
}

Result<ResumeRecord> read_record(const fs::path& record_file) {
    auto text = read_file(record_file, MAX_RECORD_BYTES);
    if (!text) return std::unexpected(text.error());
    return parse_record(*text);
}

Result<ResumeRecord> usable_record(const fs::path& record_file, const fs::path& data_file, std::string_view url,
                                   std::string_view digest, const PartPlan& plan) {
    const auto refused = [](std::string text) { return fail(ErrorKind::refused_input, std::move(text)); };
    auto record = read_record(record_file);
    if (!record) return record;
    if (record->url != url) return refused("the record is of another URL");
    if (record->size != plan.total)
        return refused(fmt::format("the record is of a file of {} bytes, not {}", record->size, plan.total));
    if (record->digest != digest) return refused("the record is of another digest");
    if (record->parts.size() != plan.ranges.size()) return refused("the record has another part plan");
    std::uint64_t needed = 0;  // the file's length must reach the last byte the record counts
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
        const PartState& part = record->parts[i];
        if (part.first != plan.ranges[i].first || part.last != plan.ranges[i].second)
            return refused("the record has another part plan");
        if (part.done > part.last - part.first + 1)
            return refused(fmt::format("the record counts {} bytes in part {} of {} bytes", part.done, i + 1,
                                       part.last - part.first + 1));
        if (part.done > 0) needed = std::max(needed, part.first + part.done);
    }
    std::error_code ec;
    const auto length = fs::file_size(data_file, ec);
    if (ec) return refused(fmt::format("{}: {}", ec.message(), data_file.string()));
    if (length < needed)
        return refused(fmt::format("the file holds {} bytes, the record counts up to {}", length, needed));
    return record;
}

ResumeJournal::ResumeJournal(fs::path record_file, const ResumeRecord& start)
    : path_(std::move(record_file)),
      shape_(start),
      done_(std::make_unique<std::atomic<std::uint64_t>[]>(start.parts.size())) {
    for (std::size_t i = 0; i < start.parts.size(); ++i) done_[i].store(start.parts[i].done);
}

ResumeJournal::~ResumeJournal() { stop_saving(); }

void ResumeJournal::report_offset(std::size_t part, std::uint64_t offset) {
    if (part >= shape_.parts.size()) return;
    const PartState& range = shape_.parts[part];
    // A part taking the whole body from byte 0 writes past its range; the
    // record counts its own range only.
    const std::uint64_t end = std::min(offset, range.last + 1);
    const std::uint64_t done = end > range.first ? end - range.first : 0;
    done_[part].store(done, std::memory_order_relaxed);
    changes_.fetch_add(1, std::memory_order_release);
}

void ResumeJournal::start() {
    saver_ = spawn([this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::uint64_t saved = changes_.load(std::memory_order_acquire);
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            wake.wait_for(lock, stop, SAVE_INTERVAL, [] { return false; });
            if (stop.stop_requested()) break;
            const std::uint64_t now = changes_.load(std::memory_order_acquire);
            if (now == saved) continue;
            saved = now;
            (void)write();
        }
    });
}

void ResumeJournal::stop_saving() {
    if (!saver_.valid()) return;
    saver_.request_stop();
    (void)saver_.wait();
    saver_ = Task<void>();
}

ResumeRecord ResumeJournal::snapshot() const {
    ResumeRecord record = shape_;
    for (std::size_t i = 0; i < record.parts.size(); ++i)
        record.parts[i].done = done_[i].load(std::memory_order_relaxed);
    return record;
}

Result<> ResumeJournal::write() {
    std::lock_guard lock(write_mutex_);
    auto written = write_file_atomic(path_, record_text(snapshot()));
    if (!written && !write_failed_) {
        write_failed_ = true;
        log::info(log::DOWNLOAD, "cannot keep the resume record: {}", written.error().message);
    }
    return written;
}

Result<> ResumeJournal::save() {
    stop_saving();
    return write();
}

Result<> ResumeJournal::save_complete() {
    stop_saving();
    for (std::size_t i = 0; i < shape_.parts.size(); ++i)
        done_[i].store(shape_.parts[i].last - shape_.parts[i].first + 1, std::memory_order_relaxed);
    return write();
}

void ResumeJournal::discard() {
    stop_saving();
    std::lock_guard lock(write_mutex_);
    std::error_code ec;
    fs::remove(path_, ec);
}

}  // namespace larkwell::download
