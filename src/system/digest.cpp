// File digests on OpenSSL EVP: the file is read once, sequentially, in reads
// of up to 8192 bytes; memory use does not depend on the file size.
// Thread: stateless; several digests may run at once on different threads.
#include "system/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/unique_fd.h"
#include "system/digest_stream.h"

namespace larkwell::sys {
namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8192;

Result<std::string> digest_file(const std::filesystem::path& path, DigestAlgorithm algorithm, bool base64) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(ErrorKind::disk, std::strerror(errno));

    DigestStream stream(algorithm);
    std::array<char, READ_BUFFER_SIZE> buffer;
    for (;;) {
        ssize_t n = read_some(file.get(), buffer.data(), buffer.size());
        if (n < 0) return fail(ErrorKind::disk, std::strerror(errno));
        if (n == 0) break;
        stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }

    auto digest = stream.finish();
    if (!digest) return fail("digest computation failed");
    return base64 ? to_base64(digest->bytes) : to_hex(digest->bytes);
}

}  // namespace

Result<std::string> calc_md5(const std::filesystem::path& path, bool base64) {
    return digest_file(path, DigestAlgorithm::md5, base64);
}

Result<std::string> calc_sha512(const std::filesystem::path& path, bool base64) {
    return digest_file(path, DigestAlgorithm::sha512, base64);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0f];
    }
    return out;
}

std::string to_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string random_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The RNG never fails on a seeded system; fall back to the OS source.
        UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        if (urandom.get() >= 0) (void)!::read(urandom.get(), b.data(), b.size());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

}  // namespace larkwell::sys
