// Typed digests: an algorithm and the raw digest bytes, and the digest a feed
// asks for.
//
// The feed writes an expected digest as text, and its length says which
// algorithm it is: empty means no check, exactly 32 characters an MD5 in
// lower-case hexadecimal, anything else a SHA-512 in standard Base64 with
// padding. ExpectedDigest keeps that text as written (log lines print it and
// the registry stores it) beside the decoded value. A text that is no
// canonical encoding of its algorithm (upper-case hex, stray characters, other
// trailing bits) has no value and matches nothing, exactly as a text
// comparison with the computed digest would.
// Thread: plain values; compute_file_digest blocks for the file read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace larkwell::sys {

enum class DigestAlgorithm { none, md5, sha512 };

struct Digest {
    DigestAlgorithm algorithm = DigestAlgorithm::none;
    std::string bytes;  // 16 (MD5) or 64 (SHA-512) raw bytes

    // The feed's form: lower-case hex for MD5, Base64 for SHA-512.
    std::string text() const;
    bool operator==(const Digest&) const = default;
};

struct ExpectedDigest {
    std::string text;  // as the feed wrote it
    DigestAlgorithm algorithm = DigestAlgorithm::none;
    std::optional<Digest> value;  // absent for no check or an invalid text

    // Reads a feed text by the length rule above.
    static ExpectedDigest from_text(std::string_view text);

    bool checks() const { return algorithm != DigestAlgorithm::none; }
    // True without a check; otherwise true when `computed` equals the value.
    bool accepts(const std::optional<Digest>& computed) const;
    bool operator==(const ExpectedDigest&) const = default;
};

// The digest of a file's bytes. Errors: the I/O error (kind disk).
Result<Digest> compute_file_digest(const std::filesystem::path& path, DigestAlgorithm algorithm);

}  // namespace larkwell::sys
