// Test helpers: reading a multipart/form-data body and gunzipping bytes.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

namespace larkwell::testing {

struct FormField {
    std::string name;
    std::optional<std::string> filename;
    std::string headers;
    std::string value;
};

// Splits `body` by the boundary of `content_type`; empty on a malformed body.
inline std::vector<FormField> parse_multipart(const std::string& content_type, const std::string& body) {
    std::vector<FormField> fields;
    const auto at = content_type.find("boundary=");
    if (at == std::string::npos) return fields;
    std::string boundary = content_type.substr(at + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string delimiter = "--" + boundary;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const auto head_end = body.find("\r\n\r\n", pos);
        const auto next = body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) return {};
        FormField field;
        field.headers = body.substr(pos, head_end - pos);
        field.value = body.substr(head_end + 4, next - head_end - 4);
        auto quoted_after = [&](const std::string& key) -> std::optional<std::string> {
            const auto k = field.headers.find(key + "=\"");
            if (k == std::string::npos) return std::nullopt;
            const auto start = k + key.size() + 2;
            return field.headers.substr(start, field.headers.find('"', start) - start);
        };
        field.name = quoted_after(" name").value_or("");
        field.filename = quoted_after("filename");
        fields.push_back(std::move(field));
        pos = next + 2;
    }
    return fields;
}

inline std::optional<std::string> gunzip(const std::string& bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            return std::nullopt;
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    const bool clean = stream.avail_in == 0;
    inflateEnd(&stream);
    if (!clean) return std::nullopt;
    return out;
}

}  // namespace larkwell::testing
