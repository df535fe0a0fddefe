// The feed records: what "latest-mac.yml" is read into. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkwell::feed {

struct FileEntry {
    std::string url;
    std::string sha512;  // Base64 SHA-512, 88 characters
    std::uint64_t size = 0;
    bool operator==(const FileEntry&) const = default;
};

struct Component {
    std::string role;
    std::string version;
    std::string url;
    std::string md5;  // empty: no check; 32 chars: MD5 hex; otherwise SHA-512 Base64
    std::uint64_t size = 0;
    bool operator==(const Component&) const = default;
};

struct Config {
    std::string version;
    std::vector<FileEntry> files;
    std::vector<Component> componments;
    // When the feed stops being good, as written (an ISO 8601 UTC time such as
    // 2027-01-31T00:00:00.000Z); nullopt when the key is absent. Only a signed
    // build reads its meaning (feed/feed_freshness.h).
    std::optional<std::string> expires;
    bool operator==(const Config&) const = default;
};

}  // namespace larkwell::feed
