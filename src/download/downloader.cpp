#include "download/downloader.h"

#include <charconv>
#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "core/text.h"
#include "core/task.h"
#include "download/output_file.h"
#include "download/piece_download.h"
#include "download/piece_queue.h"
#include "download/progressive_digest.h"
#include "download/resume_record.h"
#include "download/write_back.h"
#include "net/validator.h"

namespace larkwell::download {

namespace fs = std::filesystem;

namespace {

constexpr const char* DOWNLOAD_ERROR = "download error";

bool is_visible_text(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// A signed 64-bit decimal ("+" allowed), or nullopt.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    const auto value = parse_integer<std::int64_t>(text);
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

Error cancelled() { return Error(ErrorKind::cancelled, "cancelled"); }

// Removes the temporary file on every way out unless the download completed.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove(path_, ec);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

Result<std::uint64_t> size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), path.string()));
    return static_cast<std::uint64_t>(size);
}

// The probe's range: the first byte alone. No piece is asked that way (a
// piece ending at byte 0 asks "bytes=0-"), so a server's log tells the probe
// from the pieces.
constexpr std::string_view PROBE_RANGE = "bytes=0-0";

// The length of a probe's answer, or the reason it is refused.
struct ProbedLength {
    std::optional<std::uint64_t> length;  // nullopt: not given
    std::optional<std::string> refused;   // the header and value that no file can have
};

// A 200's Content-Length: the whole file's.
ProbedLength content_length_of(const net::Response& response) {
    const auto length = response.header("Content-Length");
    if (!length || !is_visible_text(*length)) return {};
    const auto value = parse_i64(*length);
    if (!value) return {};
    if (*value < 0) return {.length = std::nullopt, .refused = fmt::format("Content-Length {}", *value)};
    return {.length = static_cast<std::uint64_t>(*value), .refused = std::nullopt};
}

// A 206's complete length, the N of "bytes A-B/N" (digits only; the unit's
// case and the spaces after it as servers write them). "*", a missing header
// or another form give none; a negative N, one past the signed 64-bit range
// or one that does not hold the range it came with (N <= B) is refused.
ProbedLength content_range_total_of(const net::Response& response) {
    const auto header = response.header("Content-Range");
    if (!header || !is_visible_text(*header)) return {};
    std::string_view value = *header;
    if (!istarts_with(value, "bytes")) return {};
    value.remove_prefix(5);
    const std::size_t spaces = value.find_first_not_of(" \t");
    if (spaces == 0 || spaces == std::string_view::npos) return {};
    value.remove_prefix(spaces);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return {};
    const auto digits = [](std::string_view text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const auto number = parse_integer<std::uint64_t>(text);
        return number ? std::optional<std::uint64_t>(*number) : std::nullopt;
    };
    const auto first = digits(value.substr(0, dash));
    const auto last = digits(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return {};
    const std::string_view total = value.substr(slash + 1);
    if (total == "*") return {};
    const auto refuse = [&] { return ProbedLength{.length = std::nullopt, .refused = "Content-Range " + *header}; };
    if (total.starts_with('-') && digits(total.substr(1))) return refuse();
    if (total.empty() || total.find_first_not_of("0123456789") != std::string_view::npos) return {};
    const auto number = parse_integer<std::int64_t>(total);
    if (!number || static_cast<std::uint64_t>(*number) <= *last) return refuse();
    return {.length = static_cast<std::uint64_t>(*number), .refused = std::nullopt};
}

}  // namespace

Result<ProbeAnswer> probe_file(const net::HttpClient& client, const std::string& url, const net::Headers& extra_headers,
                               std::stop_token stop) {
    net::Headers ranged = extra_headers;
    ranged.emplace_back("Range", std::string(PROBE_RANGE));
    // After a 416 (an empty file has no byte 0) the probe asks without a range.
    bool use_range = true;
    for (std::uint32_t failures = 0;;) {
        // A 206 (and a 416's page) is read to its end, within the limit, so
        // that its connection stays in the pool for the first piece; a 200 is
        // the whole file and left unread.
        std::size_t read = 0;
        const net::StreamOutcome outcome = client.stream_body(
            url, use_range ? ranged : extra_headers,
            [use_range](const net::Response& head) { return use_range && (head.status == 206 || head.status == 416); },
            [&read](std::string_view chunk) -> Result<net::BodyNext> {
                read += chunk.size();
                return read > PROBE_BODY_LIMIT ? net::BodyNext::enough : net::BodyNext::more;
            },
            stop);
        if (stop.stop_requested()) return fail(cancelled());
        if (!outcome.response) {
            ++failures;
            const std::string reason = outcome.error ? outcome.error->message : std::string("no response");
            log::debug(log::DOWNLOAD, "get total size error {}, retries: {}", url, failures);
            // The reason at the attempt that met it, whatever the log level.
            log::info(log::DOWNLOAD, "size probe {}/{} of {} failed: {}", failures, PROBE_ATTEMPTS, url, reason);
            if (failures < PROBE_ATTEMPTS) continue;
            return fail(outcome.error ? outcome.error->kind : ErrorKind::network,
                        fmt::format("{}: {}", DOWNLOAD_ERROR, reason));
        }
        // The headers arrived: the answer stands, whatever became of its body.
        const net::Response& response = *outcome.response;
        if (use_range && response.status == 416) {
            use_range = false;
            continue;
        }
        if (response.status < 200 || response.status > 299)
            return fail(ErrorKind::server_status, fmt::format("{}: status {}", DOWNLOAD_ERROR, response.status));
        const ProbedLength length =
            use_range && response.status == 206 ? content_range_total_of(response) : content_length_of(response);
        if (length.refused)
            return fail(ErrorKind::server_status, fmt::format("{}: {}", DOWNLOAD_ERROR, *length.refused));
        return ProbeAnswer{.length = length.length, .validator = net::validator_of(response).value_or("")};
    }
}

Result<std::optional<std::uint64_t>> probe_total_size(const net::HttpClient& client, const std::string& url,
                                                      const net::Headers& extra_headers, std::stop_token stop) {
    auto answer = probe_file(client, url, extra_headers, std::move(stop));
    if (!answer) return std::unexpected(answer.error());
    return answer->length;
}

namespace {

// Runs `connections` connections over `shared.queue` and joins them all.
// Fails with the queue's failure (a span out of attempts, a write error).
Result<> run_connections(const ConnectionShared& shared, std::size_t connections) {
    std::vector<Task<void>> running;
    running.reserve(connections);
    for (std::size_t index = 0; index < connections; ++index)
        running.push_back(spawn([&shared, index] { run_connection(shared, index); }));
    std::optional<Error> abnormal;
    for (auto& connection : running) {
        if (auto ended = connection.wait(); !ended) {
            // An abnormal end (an exception): the other connections end too.
            shared.queue.fail(ended.error());
            if (!abnormal) abnormal = ended.error();
        }
    }
    if (shared.stop.stop_requested()) return fail(cancelled());
    if (auto failure = shared.queue.failure()) return fail(*failure);
    if (abnormal) return fail(*abnormal);
    if (!shared.queue.complete()) return fail(ErrorKind::network, "the connections ended before the file was complete");
    return {};
}

// Where fetching continues: the first byte of every gap between the done ranges.
std::string offsets_text(const std::vector<ByteRange>& done, std::uint64_t size) {
    std::string text;
    std::uint64_t next = 0;
    const auto add = [&text](std::uint64_t offset) {
        if (!text.empty()) text += ", ";
        text += std::to_string(offset);
    };
    for (const ByteRange& range : done) {
        if (range.first > next) add(next);
        next = range.end;
    }
    if (next < size) add(next);
    return text;
}

}  // namespace

namespace {

// One pass over the file: the probe, then the connections. A pass ends early,
// with `changed`, when the file changed on the server (its validator); the
// next pass starts it again from byte 0.
struct Pass {
    Result<Downloaded> result;
    bool changed = false;
};

Pass fetch_once(const std::string& url, const fs::path& destination, const net::HttpClient& client,
                const net::Headers& extra_headers, ByteCounter& progress, const DownloadOptions& options,
                bool use_validator) {
    auto probed = probe_file(client, url, extra_headers, options.stop);
    if (!probed) return {std::unexpected(probed.error())};
    if (!use_validator) probed->validator.clear();
    const std::optional<std::uint64_t> announced = probed->length;
    // Where the feed gives a size, it is the file's size: a server announcing
    // another length (0 included) serves another file (or lies), and nothing
    // is written.
    if (announced && options.expected_size && *options.expected_size != *announced)
        return {fail(ErrorKind::server_status, fmt::format("{}: {} announces {} bytes, the feed gives {}",
                                                           DOWNLOAD_ERROR, url, *announced, *options.expected_size))};
    // 0: unknown. Without a length from the server (a chunked answer) the
    // feed's size plans the pieces. A known empty file has no ranges to fetch.
    const std::uint64_t total = announced ? *announced : options.expected_size.value_or(0);
    const bool known_empty = (announced || options.expected_size) && total == 0;
    PiecePlan plan = plan_pieces(total);
    if (known_empty) plan.pieces.clear();
    log::debug(log::DOWNLOAD, "{} total_size is: {}, connections: {}, pieces: {} of {} bytes", url, plan.total,
               plan.connections, plan.pieces.size(), plan.piece_size);

    const fs::path temporary = fs::path(destination) += TEMPORARY_SUFFIX;
    const fs::path record_file = fs::path(temporary) += RECORD_SUFFIX;
    // Nothing is written through a link: one planted where the download, its
    // partial file or its record belongs goes (the files are opened without
    // following links too, in case one appears meanwhile).
    for (const fs::path& path : {destination, temporary, record_file}) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) continue;
        log::warn(log::DOWNLOAD, "removing the link {} where the download writes", log::quoted(path.string()));
        fs::remove(path, ec);
    }
    // Only a file of known size can be continued where it ended.
    const bool resumable = total > 0;
    const ResumeRecord shape{
        .url = url, .size = total, .digest = options.digest.text, .validator = probed->validator, .done = {}};
    std::optional<ResumeRecord> resumed;
    if (std::error_code ec; resumable && fs::exists(record_file, ec)) {
        // A complete file of an earlier call keeps its record (every byte
        // done) until its caller is through with it: when that run was killed
        // first, the file is judged again like a partial one, without
        // fetching a byte.
        if (!fs::exists(temporary, ec) && fs::is_regular_file(destination, ec)) fs::rename(destination, temporary, ec);
        if (auto usable = usable_record(record_file, temporary, shape))
            resumed = std::move(*usable);
        else
            log::info(log::DOWNLOAD, "not resuming {}: {}", url, usable.error().message);
    }
    TemporaryFile kept_record(record_file);  // removed on every way out unless kept for a later run
    TemporaryFile kept_data(temporary);
    if (!resumed) {
        std::error_code ec;
        fs::remove(record_file, ec);  // a record of other bytes must not outlive them
    }

    // Owned here, lent to the connections, the journal and the write-back,
    // all of which end before these go.
    Result<std::unique_ptr<OutputFile>> file =
        resumed ? OutputFile::open_existing(temporary) : OutputFile::create(temporary);
    if (!file) return {std::unexpected(file.error())};
    const std::vector<ByteRange> done_before = resumed ? resumed->done : std::vector<ByteRange>{};
    const bool hashing = options.digest.algorithm != sys::DigestAlgorithm::none;
    const std::size_t slots =
        std::min<std::size_t>(static_cast<std::size_t>(plan.connections), std::max<std::size_t>(plan.pieces.size(), 1));
    PieceQueue queue(plan, done_before, slots, hashing ? READ_AHEAD : 0);
    auto digest = ProgressiveDigest::open(temporary, options.digest.algorithm,
                                          [&queue](std::uint64_t prefix) { queue.digest_at(prefix); });
    if (!digest) return {std::unexpected(digest.error())};
    std::optional<ResumeJournal> journal;
    if (resumable) {
        journal.emplace(record_file, shape, [&queue] { return queue.done_ranges(); });
        if (!resumed) (void)journal->save();  // the record exists before the first byte is written
        journal->start();
    }
    if (resumed) {
        log::info(log::DOWNLOAD, "resume {} from offsets {}", url, offsets_text(resumed->done, total));
        for (const ByteRange& range : resumed->done) (*digest)->already_written(range.first, range.length());
        progress.add(resumed->done_bytes());
    }

    if (!known_empty) {
        WriteBack write_back([&out = **file](ByteRange range) { out.start_write_out(range); });
        const ConnectionShared shared{.client = client,
                                      .url = url,
                                      .extra_headers = extra_headers,
                                      .total = total,
                                      .size_cap = options.expected_size.value_or(0),
                                      .validator = probed->validator,
                                      .file = **file,
                                      .progress = progress,
                                      .digest = **digest,
                                      .write_back = write_back,
                                      .queue = queue,
                                      .stop = options.stop};
        auto done = run_connections(shared, queue.connections());
        if (!done && queue.changed_on_server()) {
            // Bytes of the other version must not mix with the new one's.
            if (journal) journal->discard();
            log::info(log::DOWNLOAD, "{} changed on the server: {}", url, done.error().message);
            return {fail(done.error().with_message(fmt::format("{}: {}", DOWNLOAD_ERROR, done.error().message))), true};
        }
        if (!done) {
            const ErrorKind kind = done.error().kind;
            const std::uint64_t in_hand = journal ? journal->snapshot().done_bytes() : 0;
            // A write error is the disk's: the partial file goes (and frees
            // its space). A resumed download the server then refused may
            // need ranges it no longer serves: the next call starts afresh.
            const bool keep = in_hand > 0 && kind != ErrorKind::disk && !(resumed && kind == ErrorKind::server_status);
            if (keep && journal->save()) {
                kept_record.keep();
                kept_data.keep();
                log::info(log::DOWNLOAD, "kept {} bytes of {} in {} for a later attempt", in_hand, total,
                          log::quoted(temporary.string()));
            } else if (journal) {
                journal->discard();
            }
            if (kind == ErrorKind::disk || kind == ErrorKind::cancelled) return {std::unexpected(done.error())};
            return {fail(done.error().with_message(fmt::format("{}: {}", DOWNLOAD_ERROR, done.error().message)))};
        }
    }
    file->reset();

    // Complete means the whole expected length: the feed's, else the server's.
    auto size = size_of(temporary);
    if (!size) return {std::unexpected(size.error())};
    const std::optional<std::uint64_t> expected = options.expected_size ? options.expected_size : announced;
    if (expected && *size != *expected)
        return {fail(ErrorKind::server_status,
                     fmt::format("{}: {} bytes received, {} expected", DOWNLOAD_ERROR, *size, *expected))};

    auto computed = (*digest)->finish(*size);
    if (!computed) return {std::unexpected(computed.error())};

    if (journal && !journal->save_complete()) journal->discard();
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec) return {fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), destination.string()))};
    kept_data.keep();
    if (journal) kept_record.keep();
    return {Downloaded{.path = destination.string(), .digest = std::move(*computed)}};
}

}  // namespace

Result<Downloaded> download_file(std::string_view key, const std::string& url, const fs::path& directory,
                                 const net::HttpClient& client, const net::Headers& extra_headers,
                                 ByteCounter& progress, const DownloadOptions& options) {
    progress.reset();
    const std::string file_name = get_file_name(url);
    const fs::path destination = directory / file_name;
    log::info(log::DOWNLOAD, "start download {} to {}", key, log::quoted(destination.string()));
    if (file_name.empty()) return fail(ErrorKind::refused_input, DOWNLOAD_ERROR);  // no file to write
    for (std::uint32_t passes = 1;; ++passes) {
        // Edges of one host may give one file different validators (an ETag
        // made of the inode or the time of each copy): a file that "changed"
        // on every pass is fetched a last time without If-Range when its
        // digest can tell a mixed file.
        const bool last = passes == CHANGED_PASSES;
        const bool use_validator = !last || options.digest.text.empty();
        if (last && !use_validator)
            log::info(log::DOWNLOAD,
                      "{} changed on the server {} times; fetching it without If-Range, its digest decides", url,
                      passes - 1);
        Pass pass = fetch_once(url, destination, client, extra_headers, progress, options, use_validator);
        if (!pass.changed || last) return std::move(pass.result);
        progress.reset();
    }
}

void remove_download(const fs::path& file) {
    std::error_code ec;
    const fs::path temporary = fs::path(file) += TEMPORARY_SUFFIX;
    fs::remove(fs::path(temporary) += RECORD_SUFFIX, ec);
    fs::remove(temporary, ec);
    fs::remove(file, ec);
}

}  // namespace larkwell::download
