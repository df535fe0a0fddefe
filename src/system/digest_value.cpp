/*
 * Converts between the feed's digest texts and raw digest bytes, and computes a file's digest in
 * that raw form so expected and computed digests compare as Digest values.
 * ExpectedDigest::from_text picks the algorithm from the text's length, decodes it strictly and
 * leaves value empty when decoding fails. accepts then compares algorithm and bytes.
 * compute_file_digest decodes the text from calc_md5 or calc_sha512 with the same two decoders, so
 * both sides go through one decoding path.
 */
#include "system/digest_value.h"

#include <openssl/evp.h>

#include <vector>

#include "core/text.h"
#include "system/digest.h"

namespace larkwell::sys {

namespace {

std::optional<std::string> from_lower_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    // Letters A to F map to -1, so upper-case hex fails the check below like any other non-digit.
    auto nibble = [](char c) { return (c >= 'A' && c <= 'F') ? -1 : hex_digit_value(c); };  // lower case only
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make one byte: a high of 3 and a low of 7 give 3*16+7 = 55.
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// Strict Base64: only canonical texts (the one encoding of their bytes) decode.
std::optional<std::string> from_canonical_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t length = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so each '=' is taken off: an 88-character
    // SHA-512 text decodes to 66 bytes, less 2, giving 64.
    if (text.ends_with("=="))
        length -= 2;
    else if (text.ends_with("="))
        length -= 1;
    std::string bytes(reinterpret_cast<const char*>(out.data()), length);
    // The bytes must re-encode to exactly the same text, which rejects texts with other trailing
    // bits.
    if (to_base64(bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace

std::string Digest::text() const {
    switch (algorithm) {
    case DigestAlgorithm::md5: return to_hex(bytes);
    case DigestAlgorithm::sha512: return to_base64(bytes);
    case DigestAlgorithm::none: break;
    }
    return {};
}

ExpectedDigest ExpectedDigest::from_text(std::string_view text) {
    ExpectedDigest expected{.text = std::string(text), .algorithm = DigestAlgorithm::none, .value = std::nullopt};
    if (text.empty()) return expected;
    if (text.size() == 32) {
        expected.algorithm = DigestAlgorithm::md5;
        if (auto bytes = from_lower_hex(text)) expected.value = Digest{DigestAlgorithm::md5, std::move(*bytes)};
    } else {
        expected.algorithm = DigestAlgorithm::sha512;
        auto bytes = from_canonical_base64(text);
        // Well-formed Base64 of another size, such as 32 bytes, keeps algorithm sha512 but has no
        // value.
        if (bytes && bytes->size() == 64) expected.value = Digest{DigestAlgorithm::sha512, std::move(*bytes)};
    }
    return expected;
}

bool ExpectedDigest::accepts(const std::optional<Digest>& computed) const {
    if (!checks()) return true;
    return value && computed && *value == *computed;
}

Result<Digest> compute_file_digest(const std::filesystem::path& path, DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::md5: {
        auto hex = calc_md5(path, false);
        if (!hex) return fail(hex.error());
        // A text that fails to decode leaves empty bytes, which never equal a value from from_text
        // (16 or 64 bytes).
        return Digest{algorithm, from_lower_hex(*hex).value_or(std::string())};
    }
    case DigestAlgorithm::sha512: {
        auto base64 = calc_sha512(path, true);
        if (!base64) return fail(base64.error());
        return Digest{algorithm, from_canonical_base64(*base64).value_or(std::string())};
    }
    case DigestAlgorithm::none: break;
    }
    return fail("no digest algorithm");
}

}  // namespace larkwell::sys
