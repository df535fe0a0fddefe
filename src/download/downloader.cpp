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

}  // namespace

Result<std::uint64_t> probe_total_size(const net::HttpClient& client, const std::string& url,
                                       const net::Headers& extra_headers) {
    for (std::uint32_t failures = 0;;) {
        const net::StreamOutcome outcome = client.stream_get(
            url, extra_headers, [](const net::Response&) { return false; },
            [](std::string_view) -> Result<> { return {}; });
        if (!outcome.response) {
            ++failures;
            log::debug(log::DOWNLOAD, "get total size error {}, retries: {}", url, failures);
            if (failures < PROBE_ATTEMPTS) continue;
            return fail(DOWNLOAD_ERROR);
        }
        const net::Response& response = *outcome.response;
        if (response.status < 200 || response.status > 299) return fail(DOWNLOAD_ERROR);
        const auto length = response.header("Content-Length");
        if (!length || !is_visible_text(*length)) return 0;
        const auto value = parse_i64(*length);
        if (!value) return 0;
        if (*value < 0) return fail(DOWNLOAD_ERROR);
        return static_cast<std::uint64_t>(*value);
    }
}

Result<> download_file_concurrent(const net::HttpClient& client, const std::string& url,
                                  const fs::path& destination, const net::Headers& extra_headers,
                                  std::uint64_t total, Sender<std::uint64_t> chunks) {
    const PartPlan plan = plan_parts(total);
    log::debug(log::DOWNLOAD, "{} total_size is: {}, parts is: {}, part_size is: {}", url, plan.total, plan.parts,
               plan.part_size);
    auto file = OutputFile::create(destination);
    if (!file) return std::unexpected(file.error());

    std::vector<Task<Result<>>> parts;
    parts.reserve(plan.ranges.size());
    for (const auto& [first, last] : plan.ranges) {
        parts.push_back(spawn([client, url, headers = extra_headers, first, last, output = *file,
                               sender = chunks]() mutable {
            return download_part(client, url, headers, first, last, std::move(output), std::move(sender));
        }));
    }
    file->reset();  // the parts hold the file; it closes when the last one ends
    for (auto& part : parts) {
        auto ended = part.wait();
        if (!ended) return std::unexpected(ended.error());  // abnormal end; the rest run detached
        // A part's own error (file or channel) is not the transfer's.
    }
    return {};
}

Result<std::string> download_file(std::string_view key, const std::string& url, const fs::path& directory,
                                  const net::HttpClient& client, const net::Headers& extra_headers,
                                  Sender<Progress> progress) {
    const std::string file_name = get_file_name(url);
    const fs::path destination = directory / file_name;
    log::info(log::DOWNLOAD, "start download {} to {}", key, log::quoted(destination.string()));
    if (file_name.empty()) return fail(DOWNLOAD_ERROR);  // no request without a file to write

    auto total = probe_total_size(client, url, extra_headers);
    if (!total) return std::unexpected(total.error());

    auto [chunk_sender, chunk_receiver] = make_channel<std::uint64_t>(CHUNK_CHANNEL_CAPACITY);
    Task<Result<>> transfer = spawn([client, url, destination, headers = extra_headers, total = *total,
                                     sender = std::move(chunk_sender)]() mutable {
        return download_file_concurrent(client, url, destination, headers, total, std::move(sender));
    });

    std::uint64_t received = 0;
    while (auto length = chunk_receiver.recv()) {
        received += *length;
        // On failure the receiver closes as we return: the parts fail on their
        // next send and the (detached) transfer task ends after them.
        if (auto sent = progress.send(Progress{std::string(key), received}); !sent)
            return std::unexpected(sent.error());
    }

    if (auto ended = transfer.wait(); !ended) return std::unexpected(ended.error());
    // The transfer's own error (e.g. the file could not be created) is
    // deliberately not reported: the existence check below decides.

    std::error_code ec;
    const fs::file_status status = fs::status(destination, ec);
    if (ec || !fs::is_regular_file(status)) return fail(DOWNLOAD_ERROR);
    return destination.string();
}

}  // namespace larkwell::download
