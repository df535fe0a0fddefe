// Detached signatures of the release feed.
//
// A build with public keys (Settings::feed_public_keys) uses a feed only when
// the text at the feed's own location plus ".sig" (the file beside a local
// feed) holds the Base64 Ed25519 signature of the feed's exact bytes, made
// with the private key of one of those keys. The product team signs each
// release offline (tools/feedgen.cpp, --sign-key), so whoever can change the
// files on the release host, a mirror, the configuration server or a plain
// http path cannot hand out a release of their own. A build without keys never
// asks for a ".sig".
//
// The signature text may carry ASCII whitespace anywhere (a trailing newline,
// `openssl base64` line breaks); without it, it is exactly 88 Base64
// characters (64 bytes). At most MAX_SIGNATURE_BYTES are read.
//
// Errors: ErrorKind::feed_signature with SIGNATURE_MISSING (no signature file,
// an error status, an empty text) or SIGNATURE_MISMATCH (not a signature,
// too large, verifies with none of the keys, an unusable key setting); the
// user sees that text. The ".sig" location is logged under
// "larkwell::parser": "feed signature verified: {}" at info level,
// "feed signature missing: {} ({})" and "feed signature does not match: {} ({})"
// at error level. ErrorKind::cancelled after a stop request.
// Thread: any thread; no shared state.
#pragma once

#include <array>
#include <optional>
#include <cstddef>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "net/http_client.h"

namespace larkwell::feed {

inline constexpr std::string_view SIGNATURE_SUFFIX = ".sig";
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;
inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::string_view SIGNATURE_MISSING = "The feed's signature is missing";
inline constexpr std::string_view SIGNATURE_MISMATCH = "The feed's signature does not match";

using PublicKey = std::array<unsigned char, 32>;

// The keys of a Settings::feed_public_keys text: comma-separated Base64 of the
// raw 32 bytes, spaces around each allowed. An empty (or blank) text gives no
// keys. Error (ErrorKind::refused_input) for an entry that is not such a key,
// an empty entry included.
Result<std::vector<PublicKey>> parse_public_keys(std::string_view setting);

// The keys of this build (`settings`): empty when feeds are not signed. An
// unusable setting is logged and refuses every feed (SIGNATURE_MISMATCH).
Result<std::vector<PublicKey>> feed_keys(const Settings& settings);

// Strict standard Base64 with padding of exactly `bytes` bytes; nullopt for
// any other text (no whitespace allowed here).
std::optional<std::string> decode_base64_exact(std::string_view text, std::size_t bytes);

enum class SignatureCheck {
    verified,         // one of the keys verifies it
    missing,          // the text is empty or only whitespace
    malformed,        // not the Base64 of 64 bytes
    no_matching_key,  // a signature, but none of the keys verifies it (or no keys)
};

// Checks `signature_text` (the .sig file's text) over `feed_bytes`.
SignatureCheck check_signature(std::string_view feed_bytes, std::string_view signature_text,
                               std::span<const PublicKey> keys);

// Fetches feed_url + ".sig" with `client` (its time limits; two attempts when
// no response arrives, logged like the feed's own) and checks it over the
// feed's bytes as they arrived.
Result<> verify_online_feed(const net::HttpClient& client, const std::string& feed_url, std::string_view feed_bytes,
                            std::span<const PublicKey> keys, std::stop_token stop = {});

// Reads the file beside `feed_path` (its name plus ".sig") and checks it.
Result<> verify_local_feed(const std::filesystem::path& feed_path, std::string_view feed_bytes,
                           std::span<const PublicKey> keys);

}  // namespace larkwell::feed
