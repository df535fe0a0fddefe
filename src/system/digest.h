// File digests on OpenSSL EVP. Constant memory: an 8192-byte buffer.
// Thread: stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace larkwell::sys {

// MD5 of the file: 32 lower-case hex characters, or 24 Base64 characters.
Result<std::string> calc_md5(const std::filesystem::path& path, bool base64);
// SHA-512 of the file: 128 lower-case hex characters, or 88 Base64 characters.
Result<std::string> calc_sha512(const std::filesystem::path& path, bool base64);

std::string to_hex(std::string_view bytes);
std::string to_base64(std::string_view bytes);

// A random UUID v4 in lower-case hyphenated form (OpenSSL's RNG).
std::string random_uuid_v4();

}  // namespace larkwell::sys
