#include "download/downloader.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "download/output_file.h"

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
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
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

}  // namespace

Result<std::uint64_t> probe_total_size(const net::HttpClient& client, const std::string& url,
                                       const net::Headers& extra_headers, std::stop_token stop) {
    for (std::uint32_t failures = 0;;) {
        const net::StreamOutcome outcome = client.stream_get(
            url, extra_headers, [](const net::Response&) { return false; },
            [](std::string_view) -> Result<> { return {}; }, stop);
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
        const net::Response& response = *outcome.response;
        if (response.status < 200 || response.status > 299)
            return fail(ErrorKind::server_status, fmt::format("{}: status {}", DOWNLOAD_ERROR, response.status));
        const auto length = response.header("Content-Length");
        if (!length || !is_visible_text(*length)) return 0;
        const auto value = parse_i64(*length);
        if (!value) return 0;
        if (*value < 0)
            return fail(ErrorKind::server_status, fmt::format("{}: Content-Length {}", DOWNLOAD_ERROR, *value));
        return static_cast<std::uint64_t>(*value);
    }
}

Result<> download_file_concurrent(const net::HttpClient& client, const std::string& url, const fs::path& destination,
                                  const net::Headers& extra_headers, std::uint64_t total, ByteCounter& progress,
                                  std::stop_token stop, std::optional<std::uint64_t> size_cap) {
    const PartPlan plan = plan_parts(total);
    log::debug(log::DOWNLOAD, "{} total_size is: {}, parts is: {}, part_size is: {}", url, plan.total, plan.parts,
               plan.part_size);
    auto file = OutputFile::create(destination);
    if (!file) return std::unexpected(file.error());

    // One stop for the parts of this file: the caller's stop, or a part that
    // failed for good (its siblings' bytes could no longer make the file).
    std::stop_source parts_stop;
    std::stop_callback forward(stop, [&parts_stop] { parts_stop.request_stop(); });
    PartShared shared;

    std::vector<Task<Result<>>> parts;
    parts.reserve(plan.ranges.size());
    for (std::size_t index = 0; index < plan.ranges.size(); ++index) {
        const auto [first, last] = plan.ranges[index];
        PartJob job{.client = &client,
                    .url = &url,
                    .extra_headers = &extra_headers,
                    .first = first,
                    .last = last,
                    .total = total,
                    .size_cap = size_cap.value_or(0),
                    .file = file->get(),
                    .progress = &progress,
                    .shared = &shared,
                    .stop = parts_stop.get_token()};
        parts.push_back(spawn([job, index, count = plan.ranges.size(), &parts_stop, &shared]() -> Result<> {
            auto done = download_part(job);
            if (!done && done.error().kind != ErrorKind::cancelled) {
                // While the part at offset 0 takes the whole file, it covers this range too.
                if (!shared.whole_body_taken) parts_stop.request_stop();
                return fail(done.error().with_message(
                    fmt::format("part {} of {} (bytes {}-{}): {}", index + 1, count, job.first, job.last,
                                done.error().message)));
            }
            return done;
        }));
    }

    std::optional<Error> first_failure;
    for (auto& part : parts) {
        auto ended = part.wait();
        Error failure;
        if (!ended) failure = ended.error();  // abnormal end (an exception)
        else if (!*ended) failure = ended->error();
        else continue;
        if (!shared.whole_body_taken) parts_stop.request_stop();
        // A sibling's "cancelled" is the consequence, not the cause.
        if (!first_failure || (first_failure->kind == ErrorKind::cancelled && failure.kind != ErrorKind::cancelled))
            first_failure = std::move(failure);
    }
    if (stop.stop_requested()) return fail(cancelled());
    if (shared.whole_file_written) return {};
    if (first_failure) return fail(*first_failure);
    return {};
}

Result<std::string> download_file(std::string_view key, const std::string& url, const fs::path& directory,
                                  const net::HttpClient& client, const net::Headers& extra_headers,
                                  ByteCounter& progress, const DownloadOptions& options) {
    progress.reset();
    const std::string file_name = get_file_name(url);
    const fs::path destination = directory / file_name;
    log::info(log::DOWNLOAD, "start download {} to {}", key, log::quoted(destination.string()));
    if (file_name.empty()) return fail(ErrorKind::refused_input, DOWNLOAD_ERROR);  // no file to write

    auto total = probe_total_size(client, url, extra_headers, options.stop);
    if (!total) return std::unexpected(total.error());
    // Where the feed gives a size, it is the file's size: a server announcing
    // another length serves another file (or lies), and nothing is written.
    if (*total > 0 && options.expected_size && *options.expected_size != *total)
        return fail(ErrorKind::server_status, fmt::format("{}: {} announces {} bytes, the feed gives {}",
                                                          DOWNLOAD_ERROR, url, *total, *options.expected_size));

    TemporaryFile temporary(fs::path(destination) += TEMPORARY_SUFFIX);
    if (auto done = download_file_concurrent(client, url, temporary.path(), extra_headers, *total, progress,
                                             options.stop, options.expected_size);
        !done) {
        if (done.error().kind == ErrorKind::disk || done.error().kind == ErrorKind::cancelled)
            return std::unexpected(done.error());
        return fail(done.error().with_message(fmt::format("{}: {}", DOWNLOAD_ERROR, done.error().message)));
    }

    // Complete means the whole expected length: the feed's, else the server's.
    auto size = size_of(temporary.path());
    if (!size) return std::unexpected(size.error());
    const std::optional<std::uint64_t> expected =
        options.expected_size ? options.expected_size : (*total > 0 ? std::optional(*total) : std::nullopt);
    if (expected && *size != *expected)
        return fail(ErrorKind::server_status,
                    fmt::format("{}: {} bytes received, {} expected", DOWNLOAD_ERROR, *size, *expected));

    std::error_code ec;
    fs::rename(temporary.path(), destination, ec);
    if (ec) return fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), destination.string()));
    temporary.keep();
    return destination.string();
}

}  // namespace larkwell::download
