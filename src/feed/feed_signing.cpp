/*
 * Reads, generates and uses Ed25519 keys through OpenSSL. Every key-reading path goes through
 * read_pem, which parses PEM text without ever asking for a passphrase and rejects other key
 * types. SigningKey holds its EVP_PKEY in a shared_ptr freed by EVP_PKEY_free, so copies of a key
 * share one EVP_PKEY. Public keys and signatures leave as Base64 text. OpenSSL failures become
 * error texts or an empty key text, and the error queue is cleared.
 */
#include "feed/feed_signing.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/read_file.h"
#include "system/digest.h"

namespace larkwell::feed {

namespace {

constexpr std::size_t MAX_PEM_BYTES = 64 * 1024;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Wraps a raw key so that it is freed with EVP_PKEY_free once the last SigningKey copy sharing it
// is gone.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) { return {key, &EVP_PKEY_free}; }

// Never prompt on the terminal for an encrypted key.
int no_passphrase(char*, int, int, void*) { return -1; }

// The OpenSSL reason of the last failure, and a clean error queue.
std::string openssl_reason() {
    // This peeks at the most recent error rather than popping the oldest one. The queue is then
    // cleared so that a later failure on this thread does not report this one again.
    const char* text = ERR_reason_error_string(ERR_peek_last_error());
    std::string reason = text ? text : "unknown";
    ERR_clear_error();
    return reason;
}

enum class PemKind { private_key, public_key };

Result<std::shared_ptr<EVP_PKEY>> read_pem(std::string_view pem, PemKind kind) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return fail("out of memory");
    EVP_PKEY* key = kind == PemKind::private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr)
                                                 : PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr);
    if (!key) {
        const std::string reason = openssl_reason();
        return fail(kind == PemKind::private_key ? "not an unencrypted PEM private key (" + reason + ")"
                                                 : "not a PEM public key (" + reason + ")");
    }
    // The key is taken into ownership before the type check, so a key of the wrong algorithm is
    // freed when fail returns.
    auto held = owned(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519)
        return fail("not an Ed25519 key (make one with: openssl genpkey -algorithm ed25519)");
    return held;
}

std::string raw_public_base64(EVP_PKEY* key) {
    // An Ed25519 public key is 32 bytes, which gives 44 Base64 characters. On failure the empty
    // string is the signal that public_key_of_pem_file checks.
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1) {
        ERR_clear_error();
        return {};
    }
    return sys::to_base64(std::string_view(reinterpret_cast<const char*>(raw), length));
}

}  // namespace

Result<SigningKey> SigningKey::from_pem(std::string_view pem) {
    auto key = read_pem(pem, PemKind::private_key);
    if (!key) return std::unexpected(key.error());
    return SigningKey(std::move(*key));
}

Result<SigningKey> SigningKey::from_pem_file(const std::filesystem::path& path) {
    auto pem = read_file(path, MAX_PEM_BYTES);
    if (!pem) return std::unexpected(pem.error());
    auto key = from_pem(*pem);
    // The path is put in front of the parse error so that the caller can tell which key file
    // failed.
    if (!key) return fail(path.string() + ": " + key.error().message);
    return key;
}

Result<SigningKey> SigningKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return fail("cannot make an Ed25519 key: " + openssl_reason());
    return SigningKey(owned(key));
}

std::string SigningKey::public_key_base64() const { return raw_public_base64(key_.get()); }

Result<std::string> SigningKey::sign(std::string_view bytes) const {
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A 64-byte buffer fits an Ed25519 signature exactly; EVP_DigestSign writes the real length
    // back into length.
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 signs the message itself: no digest is named.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1)
        return fail("cannot sign: " + openssl_reason());
    return sys::to_base64(std::string_view(reinterpret_cast<const char*>(signature), length)) + "\n";
}

Result<std::string> public_key_of_pem_file(const std::filesystem::path& path) {
    auto pem = read_file(path, MAX_PEM_BYTES);
    if (!pem) return std::unexpected(pem.error());
    // The PEM header decides the parser. A file without the public-key header is read as a private
    // key, and its public half is then taken.
    const bool is_public = pem->find("-----BEGIN PUBLIC KEY-----") != std::string::npos;
    auto key = read_pem(*pem, is_public ? PemKind::public_key : PemKind::private_key);
    if (!key) return fail(path.string() + ": " + key.error().message);
    std::string text = raw_public_base64(key->get());
    if (text.empty()) return fail(path.string() + ": the public key cannot be read");
    return text;
}

}  // namespace larkwell::feed
