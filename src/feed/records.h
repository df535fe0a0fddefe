// The feed records: what "latest-mac.yml" is read into. Plain values.
#pragma once

#include <cstdint>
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
    bool operator==(const Config&) const = default;
};

}  // namespace larkwell::feed
