/*
 * Gzips the log file in memory and uploads it, with identifying fields, as one multipart form.
 * Deflater wraps a zlib stream: init_gzip must succeed before compress_stream is called.
 * report_error_to_server treats a missing path, a missing file or a compression failure as a quiet
 * success. It returns an error only when the client cannot be created or the request itself fails.
 */
#include "report/error_report.h"

#include <zlib.h>

#include <fstream>
#include <vector>

#include "core/log.h"
#include "net/http_client.h"
#include "system/digest.h"
#include "system/platform.h"

namespace larkwell::report {

namespace fs = std::filesystem;

namespace {

// Owns a deflate stream.
class Deflater {
public:
    Deflater() = default;
    ~Deflater() {
        // initialised_ guards deflateEnd, so a failed or skipped init frees nothing.
        if (initialised_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Result<> init_gzip(int level) {
        // windowBits 31 = 15 + 16: a gzip wrapper instead of zlib's.
        if (deflateInit2(&stream_, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail("gzip encoder error: cannot initialise");
        initialised_ = true;
        // header_ is a member rather than a local because zlib keeps the pointer given to
        // deflateSetHeader and reads it when it writes the header during deflate. The fixed time
        // and OS fields give the same header for the same file.
        header_ = gz_header{};
        header_.time = 0;
        header_.os = 255;
        header_.name = Z_NULL;
        header_.comment = Z_NULL;
        header_.extra = Z_NULL;
        if (deflateSetHeader(&stream_, &header_) != Z_OK) return fail("gzip encoder error: header");
        return {};
    }

    // Compresses everything `in` holds, piece by piece, into one gzip member.
    // Any size: zlib sees at most one piece (and one output block) at a time.
    Result<std::string> compress_stream(std::istream& in) {
        std::string out;
        // The 1 MiB input buffer lives on the heap; only the 64 KiB output block sits on the
        // stack.
        std::vector<char> piece(1 << 20);
        char block[1 << 16];
        int flush = Z_NO_FLUSH;
        while (flush != Z_FINISH) {
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (in.bad()) return fail("cannot read the log file");
            const auto got = static_cast<uInt>(in.gcount());
            // eof() is set by the short final read, so that piece goes in with Z_FINISH. An empty
            // file gives a single Z_FINISH call that still writes the gzip header and trailer.
            flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
            stream_.next_in = reinterpret_cast<Bytef*>(piece.data());
            stream_.avail_in = got;
            int rc = Z_OK;
            do {
                stream_.next_out = reinterpret_cast<Bytef*>(block);
                stream_.avail_out = sizeof block;
                // A block filled to the end means deflate may have more output pending, so the
                // loop calls it again. A block left partly empty means this piece has been fully
                // consumed.
                rc = deflate(&stream_, flush);
                if (rc == Z_STREAM_ERROR) return fail("gzip encoder error: " + std::to_string(rc));
                out.append(block, sizeof block - stream_.avail_out);
            } while (stream_.avail_out == 0);
            // Under Z_FINISH the inner loop exits only once output stops filling the block, and
            // zlib must have returned Z_STREAM_END by then.
            if (flush == Z_FINISH && rc != Z_STREAM_END) return fail("gzip encoder error: " + std::to_string(rc));
        }
        return out;
    }

private:
    z_stream stream_{};
    gz_header header_{};
    bool initialised_ = false;
};

}  // namespace

Result<std::string> compress_file_to_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    Deflater deflater;
    if (auto ok = deflater.init_gzip(6); !ok) return std::unexpected(ok.error());
    return deflater.compress_stream(in);
}

Result<> report_error_to_server(const std::string& server_url, const fs::path& log_file, std::string_view app_id,
                                std::string_view name, std::string_view version, const Settings& settings) {
    auto client = net::HttpClient::plain();
    if (!client) return std::unexpected(client.error());
    const fs::path& path = log_file;
    // The client is created before this check, so failing to create it is an error even when there
    // is nothing to send.
    if (path.empty()) return {};
    log::info(log::REPORT, "log path is {}", log::quoted(path.string()));
    std::error_code ec;
    // A stat error is treated like a missing file: nothing is sent, and the result is success.
    if (fs::status(path, ec).type() == fs::file_type::not_found || ec) return {};
    auto compressed = compress_file_to_bytes(path);
    // A compression failure is likewise dropped without an error.
    if (!compressed) return {};

    // The same random guid is sent as a field and also names the uploaded file.
    const std::string guid = sys::random_uuid_v4();
    const std::vector<net::FormPart> parts = {
        {"app_id", std::string(app_id) + ".installer", std::nullopt},
        {"app_detail_name", std::string(name), std::nullopt},
        {"app_version", std::string(version), std::nullopt},
        {"email", settings.report_email, std::nullopt},
        {"error_code", "9999", std::nullopt},
        {"os_type", "mac", std::nullopt},
        {"guid", guid, std::nullopt},
        {"uid", "00:00:00:00:00:00", std::nullopt},
        {"upload1", std::move(*compressed), guid + "-mac.zip"},
    };
    auto response = client->post_form(server_url, parts);
    if (!response) return std::unexpected(response.error());
    // A non-2xx status is only logged; the function still returns success.
    if (response->status >= 200 && response->status <= 299) {
        log::info(log::REPORT, "report data sent successfully!");
    } else {
        log::info(log::REPORT, "Failed to send form data: {}", response->status);
    }
    return {};
}

}  // namespace larkwell::report
