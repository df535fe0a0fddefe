// The segmented downloader: one file over HTTP(S) into a directory, large
// files in up to four byte ranges fetched in parallel into the same file.
//
// download_file(key, url, directory, client, extra_headers, progress, options)
//   writes directory / get_file_name(url) and returns that path as text once
//   the file is complete: every byte of options.expected_size (the feed's
//   size) or, when the caller gives none, of the length the server announced.
//   The bytes go to a temporary file beside it ("<name>.download"), renamed
//   over the destination only when complete; on failure the temporary is
//   removed and the destination is left as it was.
//   Probes the size with a GET (headers only, 3 attempts on transport
//   failures, each failure logged with its reason), then fetches the parts on
//   tasks of their own, cut from the announced length (one open-ended part,
//   "bytes=0-", when the server gave none). A part that runs
//   out of attempts fails the file: the other parts are stopped and joined
//   before it returns. `progress` is reset to 0, then counts every byte
//   written by this call.
//   Errors (message, kind):
//   - "download error": no file name in the URL (refused_input);
//   - "download error: <reason>": the probe failed three times (the last
//     failure's text and kind), got a status outside 200-299 ("status 404")
//     or a negative Content-Length (server_status), or the server announced
//     another length than the expected size ("<url> announces N bytes, the
//     feed gives M", server_status);
//   - "download error: ..." naming the part, its range, the byte it stopped
//     at and the last attempt's error (network or server_status), or the
//     received length against the expected one (server_status);
//   - the file error with its path (disk);
//   - "cancelled" after a stop request on options.stop (cancelled).
//   Nothing of the call runs after it returned.
//
// download_file_concurrent(): plans the parts, creates (truncates) the output
//   file, runs one download_part() per part and joins them all. Fails with the
//   first failing part's error; a failing part stops its siblings.
//
// Thread: download_file() blocks its caller's thread; each part runs on a task
// of its own. The client is shared by them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "download/byte_counter.h"
#include "download/file_name.h"
#include "download/part_download.h"
#include "download/part_plan.h"
#include "net/http_client.h"

namespace larkwell::download {

inline constexpr std::uint32_t PROBE_ATTEMPTS = 3;
inline constexpr std::string_view TEMPORARY_SUFFIX = ".download";

struct DownloadOptions {
    std::optional<std::uint64_t> expected_size;  // the feed's size of the file
    std::stop_token stop;
};

Result<std::string> download_file(std::string_view key, const std::string& url,
                                  const std::filesystem::path& directory, const net::HttpClient& client,
                                  const net::Headers& extra_headers, ByteCounter& progress,
                                  const DownloadOptions& options = {});

// Writes `destination` (created or truncated) from the parts of a file of
// `total` bytes (0: unknown), never writing past `size_cap` (the feed's
// size) when one is given. Success means every part got its whole range
// (for an unknown total: the body ended normally).
Result<> download_file_concurrent(const net::HttpClient& client, const std::string& url,
                                  const std::filesystem::path& destination, const net::Headers& extra_headers,
                                  std::uint64_t total, ByteCounter& progress, std::stop_token stop,
                                  std::optional<std::uint64_t> size_cap = std::nullopt);

// The size probe: Content-Length of a GET answer (0 when absent or not a
// number), read from the headers only. Fails with "download error".
Result<std::uint64_t> probe_total_size(const net::HttpClient& client, const std::string& url,
                                       const net::Headers& extra_headers, std::stop_token stop = {});

}  // namespace larkwell::download
