/*
 * Checks detached Ed25519 signatures of a feed. feed_keys turns the key setting into raw keys
 * through parse_public_keys and decode_base64_exact. verify_online_feed downloads the .sig text
 * and verify_local_feed reads it, and both hand it to judge, which runs check_signature and turns
 * its outcome into a log line and a feed_signature error. check_signature strips whitespace,
 * decodes exactly 64 bytes and tries the keys in order until one verifies.
 */
#include "feed/feed_signature.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/read_file.h"
#include "core/text.h"

namespace larkwell::feed {

namespace {

namespace fs = std::filesystem;

// Two tries for the .sig, repeated only when no response arrived.
constexpr int ATTEMPTS = 2;
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The C locale's white space.
constexpr std::string_view SPACE = " \t\r\n\v\f";

bool is_space(char c) { return SPACE.find(c) != std::string_view::npos; }

// Removes white space anywhere, not only at the ends, so Base64 broken over lines joins back into
// one text.
std::string without_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!is_space(c)) out += c;
    return out;
}

std::string_view trimmed(std::string_view text) { return trim(text, SPACE); }

bool verifies_with(std::string_view bytes, const std::string& signature, const PublicKey& key) {
    // A fresh key object is made per call; a key the library refuses leaves pkey null, and the
    // check fails for that key.
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs the message itself: no digest is named.
    const bool ok =
        pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    // A refused signature leaves entries on this thread's OpenSSL error queue;
    // the TLS code that runs next on the thread must not read them as its own.
    ERR_clear_error();
    return ok;
}

// How a signature text that was obtained turns out; logs and makes the error.
Result<> judge(std::string_view location, std::string_view feed_bytes, std::string_view signature_text,
               std::span<const PublicKey> keys) {
    switch (check_signature(feed_bytes, signature_text, keys)) {
    case SignatureCheck::verified: log::info(log::PARSER, "feed signature verified: {}", location); return {};
    case SignatureCheck::missing:
        log::error(log::PARSER, "feed signature missing: {} ({})", location, "empty");
        return fail(ErrorKind::feed_signature, std::string(SIGNATURE_MISSING));
    case SignatureCheck::malformed:
        log::error(log::PARSER, "feed signature does not match: {} ({})", location,
                   "not the Base64 of an Ed25519 signature");
        return fail(ErrorKind::feed_signature, std::string(SIGNATURE_MISMATCH));
    case SignatureCheck::no_matching_key:
        log::error(log::PARSER, "feed signature does not match: {} ({})", location,
                   fmt::format("verifies with none of the {} key(s)", keys.size()));
        return fail(ErrorKind::feed_signature, std::string(SIGNATURE_MISMATCH));
    }
    // Reached only for a value outside the four enumerators; it refuses.
    return fail(ErrorKind::feed_signature, std::string(SIGNATURE_MISMATCH));
}

Result<> missing(std::string_view location, std::string_view why) {
    log::error(log::PARSER, "feed signature missing: {} ({})", location, why);
    return fail(ErrorKind::feed_signature, std::string(SIGNATURE_MISSING));
}

Result<> too_large(std::string_view location) {
    log::error(log::PARSER, "feed signature does not match: {} ({})", location,
               fmt::format("larger than {} bytes", MAX_SIGNATURE_BYTES));
    return fail(ErrorKind::feed_signature, std::string(SIGNATURE_MISMATCH));
}

}  // namespace

// Splits on commas one entry at a time: "K1, K2" gives two keys, "K1," fails on its empty last
// entry, and a blank whole text returns no keys before any split.
Result<std::vector<PublicKey>> parse_public_keys(std::string_view setting) {
    std::vector<PublicKey> keys;
    if (trimmed(setting).empty()) return keys;
    while (true) {
        const std::size_t comma = setting.find(',');
        const std::string_view entry = trimmed(setting.substr(0, comma));
        // 32 bytes need exactly 44 characters, the last one '='.
        auto raw = decode_base64_exact(entry, PublicKey{}.size());
        if (!raw)
            return fail(ErrorKind::refused_input,
                        fmt::format("\"{}\" is not the Base64 of a raw 32-byte Ed25519 public key", entry));
        PublicKey key{};
        std::copy(raw->begin(), raw->end(), key.begin());
        keys.push_back(key);
        if (comma == std::string_view::npos) break;
        setting.remove_prefix(comma + 1);
    }
    return keys;
}

Result<std::vector<PublicKey>> feed_keys(const Settings& settings) {
    auto keys = parse_public_keys(settings.feed_public_keys);
    if (!keys) {
        // Only a test's Settings can get here: the build checks its own setting.
        log::error(log::PARSER, "feed public keys unusable: {}", keys.error().message);
        // A bad setting becomes a mismatch, so every feed is refused rather than accepted
        // unsigned.
        return fail(ErrorKind::feed_signature, std::string(SIGNATURE_MISMATCH));
    }
    return keys;
}

std::optional<std::string> decode_base64_exact(std::string_view text, std::size_t bytes) {
    // For 64 bytes, length is (64 + 2) / 3 * 4 = 88 and padding is (3 - 64 % 3) % 3 = 2, so 86
    // alphabet characters then "=="; for 32 bytes these are 44 and 1.
    const std::size_t length = (bytes + 2) / 3 * 4;
    const std::size_t padding = (3 - bytes % 3) % 3;
    // Zero bytes is refused, and a text of any other length is refused before decoding.
    if (bytes == 0 || text.size() != length) return std::nullopt;
    for (std::size_t i = 0; i < length; ++i) {
        // '=' is allowed only in the final padding positions, and those positions must hold '='.
        const bool ok = i < length - padding ? BASE64_ALPHABET.find(text[i]) != std::string_view::npos : text[i] == '=';
        if (!ok) return std::nullopt;
    }
    // EVP_DecodeBlock writes whole groups of three, the padding's zero bytes included.
    std::string out(length / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(length));
    // For 64 bytes the buffer holds 66 and the decoder must fill all of it; the resize then drops
    // the two zero bytes the padding produced.
    if (written != static_cast<int>(out.size())) return std::nullopt;
    out.resize(bytes);
    return out;
}

SignatureCheck check_signature(std::string_view feed_bytes, std::string_view signature_text,
                               std::span<const PublicKey> keys) {
    // A text that is empty after stripping is missing, not malformed; with no keys, any
    // well-formed signature ends as no_matching_key.
    const std::string text = without_whitespace(signature_text);
    if (text.empty()) return SignatureCheck::missing;
    const auto signature = decode_base64_exact(text, SIGNATURE_BYTES);
    if (!signature) return SignatureCheck::malformed;
    for (const PublicKey& key : keys)
        if (verifies_with(feed_bytes, *signature, key)) return SignatureCheck::verified;
    return SignatureCheck::no_matching_key;
}

Result<> verify_online_feed(const net::HttpClient& client, const std::string& feed_url, std::string_view feed_bytes,
                            std::span<const PublicKey> keys, std::stop_token stop) {
    const std::string location = feed_url + std::string(SIGNATURE_SUFFIX);
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        std::string text;
        bool oversize = false;
        const net::StreamOutcome outcome = client.stream_get(
            location, {},
            // An error status is no signature: its body is not read.
            [](const net::Response& response) { return response.status >= 200 && response.status < 300; },
            [&text, &oversize](std::string_view chunk) -> Result<> {
                // The sum stays small: text never exceeds 1024 bytes before a chunk is appended.
                if (text.size() + chunk.size() > MAX_SIGNATURE_BYTES) {
                    oversize = true;
                    return fail(ErrorKind::refused_input, "signature too large");
                }
                text.append(chunk);
                return {};
            },
            stop);
        // Checked before the outcome, so a stop wins over any response or error.
        if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
        if (outcome.response) {
            // Tested first, so an oversized .sig is reported as a mismatch even if the transfer
            // also reports an error.
            if (oversize) return too_large(location);
            const long status = outcome.response->status;
            if (status < 200 || status >= 300) return missing(location, fmt::format("status {}", status));
            // A body that broke off counts as missing, so a partial signature is never judged.
            if (outcome.error) return missing(location, outcome.error->message);
            return judge(location, feed_bytes, text, keys);
        }
        log::info(log::PARSER, "{} / {}, get {} error {}", attempt, ATTEMPTS, location,
                  outcome.error ? outcome.error->message : std::string("no response"));
    }
    // Two attempts without a response end as missing.
    return missing(location, "no response");
}

Result<> verify_local_feed(const fs::path& feed_path, std::string_view feed_bytes, std::span<const PublicKey> keys) {
    fs::path signature_path = feed_path;
    // Appends to the whole name rather than replacing the extension: latest-mac.yml becomes
    // latest-mac.yml.sig.
    signature_path += std::string(SIGNATURE_SUFFIX);
    const std::string location = signature_path.string();
    auto text = read_file(signature_path, MAX_SIGNATURE_BYTES);
    if (!text) {
        // A refused_input error from the capped read is reported as too large; any other read
        // error is reported as missing.
        if (text.error().kind == ErrorKind::refused_input) return too_large(location);
        return missing(location, text.error().message);
    }
    return judge(location, feed_bytes, *text, keys);
}

}  // namespace larkwell::feed
