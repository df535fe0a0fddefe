// The segmented downloader: one file over HTTP(S) into a directory, large
// files in up to four byte ranges fetched in parallel into the same file.
//
// download_file(key, url, directory, client, extra_headers, progress):
//   writes to directory / get_file_name(url) and returns that path as text.
//   Probes the size with a GET (headers only, 3 attempts on transport
//   failures), then runs download_file_concurrent() as a task and relays each
//   written chunk as (key, bytes received so far by this call) on `progress`,
//   waiting while it is full. It is lenient: a range that keeps failing does not
//   fail it; the caller must verify the file (digest). It fails only with
//   - "download error": no file name in the URL, the probe failed three times,
//     got a status outside 200-299 or a negative Content-Length, or no file
//     exists at the end;
//   - the send error when the progress receiver is gone (the transfer then
//     ends on its own: its parts fail on their next chunk send);
//   - the transfer task's abnormal end ("task failed: ...").
//   On success every chunk write of every part has reached the file.
//   It owns `progress` and releases it on every path.
//
// download_file_concurrent(): plans the parts, creates (truncates) the output
//   file, starts one download_part() task per part and waits for them in
//   order. A part's error is ignored; a part's abnormal end ends the transfer
//   at once with that failure (parts not waited for keep running).
//
// Thread: download_file() blocks its caller's thread; the transfer and each
// part run on tasks of their own. The client is shared by them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"
#include "core/error.h"
#include "download/file_name.h"
#include "download/part_download.h"
#include "download/part_plan.h"
#include "net/http_client.h"

namespace larkwell::download {

// (key, bytes received so far by the current download_file call)
using Progress = std::pair<std::string, std::uint64_t>;

inline constexpr std::size_t CHUNK_CHANNEL_CAPACITY = 100;
inline constexpr std::uint32_t PROBE_ATTEMPTS = 3;

Result<std::string> download_file(std::string_view key, const std::string& url,
                                  const std::filesystem::path& directory, const net::HttpClient& client,
                                  const net::Headers& extra_headers, Sender<Progress> progress);

Result<> download_file_concurrent(const net::HttpClient& client, const std::string& url,
                                  const std::filesystem::path& destination, const net::Headers& extra_headers,
                                  std::uint64_t total, Sender<std::uint64_t> chunks);

// The size probe: Content-Length of a GET answer (0 when absent or not a
// number), read from the headers only. Fails with "download error".
Result<std::uint64_t> probe_total_size(const net::HttpClient& client, const std::string& url,
                                       const net::Headers& extra_headers);

}  // namespace larkwell::download
