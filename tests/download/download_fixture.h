// What the downloader's test files share: a loopback server with a scratch
// folder and the download log, the installer's client, and bytes that differ
// at every offset that matters.
// Thread: a fixture belongs to its test's thread; the server answers on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "download/downloader.h"
#include "net/http_client.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace larkwell::testing {

// Bytes that differ at every offset that matters (not periodic at powers of
// two); another seed gives another file of the same size.
inline std::string pattern(std::size_t size, std::uint32_t seed = 2463534242u) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The installer's client with a 30 s limit.
inline net::HttpClient download_client() {
    auto made = net::create_http_client(30);
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
}

// A stop token that is asked to stop once `limit` has passed, so that a call
// that would never end fails its test instead of hanging it. Destroying it
// ends its thread.
class StopAfter {
public:
    explicit StopAfter(std::chrono::milliseconds limit)
        : timer_([this, limit](std::stop_token done) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              (void)wake.wait_for(lock, done, limit, [] { return false; });
              if (!done.stop_requested()) source_.request_stop();
          }) {}
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;  // declared before the timer, which uses it
    std::jthread timer_;
};

inline std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

// A download of the key "installer" into a scratch folder from a loopback
// server, with the download log captured.
class DownloadTest : public ::testing::Test {
protected:
    HttpServer server;
    TempDir dir;
    log::LogCapture logs;

    // `counted`: the byte count of the call when it returned.
    Result<download::Downloaded> fetch(const std::string& url, const download::DownloadOptions& options = {},
                                       const net::Headers& headers = {}, std::uint64_t* counted = nullptr) {
        download::ByteCounter progress;
        auto result =
            download::download_file("installer", url, dir.path(), download_client(), headers, progress, options);
        if (counted) *counted = progress.load();
        return result;
    }
    std::vector<std::string> messages() const { return logs.messages(log::DOWNLOAD); }
};

}  // namespace larkwell::testing
