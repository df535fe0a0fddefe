/*
 * Maps request paths to compiled-in bundle entries and inflates them. find_bundle_entry normalises
 * the path and searches the table in order. inflate_entry decompresses into a buffer preallocated
 * to the entry's recorded size and checks that exactly that many bytes came out.
 */
#include "shell/bundle.h"

#include <zlib.h>

#include "core/percent_decode.h"

namespace larkwell::shell {

const BundleEntry* find_bundle_entry(std::string_view request_path) {
    // Query and fragment are cut off before decoding, so an encoded %3F stays part of the path.
    std::string decoded = percent_decode(request_path.substr(0, request_path.find_first_of("?#")));
    std::string_view path = decoded;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // An empty path, or one of slashes only, serves the entry index.html.
    if (path.empty()) path = "index.html";
    // The check runs after decoding, so %2e%2e and an encoded NUL are refused as well.
    if (path.find("..") != std::string_view::npos || path.find('\0') != std::string_view::npos) return nullptr;
    for (std::size_t i = 0; i < BUNDLE_ENTRY_COUNT; ++i) {
        if (path == BUNDLE_ENTRIES[i].path) return &BUNDLE_ENTRIES[i];
    }
    return nullptr;
}

Result<std::string> inflate_entry(const BundleEntry& entry) {
    std::string out(entry.size, '\0');
    z_stream stream{};
    // 15 + 32 tells zlib to detect a gzip or zlib header by itself.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) return fail(std::string("corrupt bundle entry ") + entry.path);
    stream.next_in = const_cast<Bytef*>(entry.gzip_bytes);
    stream.avail_in = static_cast<uInt>(entry.gzip_size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    // A size-0 entry gives inflate no output room, so it may stop with Z_BUF_ERROR. That still
    // counts as whole when total_out equals the recorded size.
    const bool whole =
        (status == Z_STREAM_END || (out.empty() && status == Z_BUF_ERROR)) && stream.total_out == entry.size;
    inflateEnd(&stream);
    if (!whole) return fail(std::string("corrupt bundle entry ") + entry.path);
    return out;
}

}  // namespace larkwell::shell
