// Signing the release feed: the release engineer's side of
// feed/feed_signature.h, used by the feed generator (and by tests, which make
// their own keys). The installer itself never signs.
//
// Keys are Ed25519 keys as `openssl genpkey -algorithm ed25519` writes them
// (PKCS#8 PEM, unencrypted). Signatures and public keys travel as standard
// Base64 with padding: 88 and 44 characters.
// Thread: a SigningKey may be used from several threads for signing; it is
// immutable after construction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace larkwell::feed {

class SigningKey {
public:
    // The private key in `pem`. Errors: not a PEM private key, an encrypted
    // one (no passphrase is asked for), a key of another algorithm.
    static Result<SigningKey> from_pem(std::string_view pem);
    // from_pem of the file's text (at most 64 KiB).
    static Result<SigningKey> from_pem_file(const std::filesystem::path& path);
    // A fresh random key.
    static Result<SigningKey> generate();

    // The public key for Settings::feed_public_keys / LARKWELL_FEED_PUBLIC_KEYS.
    std::string public_key_base64() const;
    // The ".sig" text of `bytes`: the Base64 signature and a newline.
    Result<std::string> sign(std::string_view bytes) const;

private:
    explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// The Base64 public key of a PEM file holding an Ed25519 private key or an
// Ed25519 public key ("BEGIN PUBLIC KEY").
Result<std::string> public_key_of_pem_file(const std::filesystem::path& path);

}  // namespace larkwell::feed
