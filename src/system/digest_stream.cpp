/*
 * Wraps an OpenSSL EVP digest context. The constructor picks MD5 or SHA-512 and initialises the
 * context, update feeds bytes, and finish finalises it once. Any OpenSSL failure drops the
 * context, so later updates do nothing and finish gives nullopt.
 */
#include "system/digest_stream.h"

#include <array>
#include <string>

#include <openssl/evp.h>

namespace larkwell::sys {

void DigestStream::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

DigestStream::DigestStream(DigestAlgorithm algorithm) : algorithm_(algorithm) {
    const EVP_MD* md = nullptr;
    switch (algorithm) {
    case DigestAlgorithm::md5: md = EVP_md5(); break;
    case DigestAlgorithm::sha512: md = EVP_sha512(); break;
    // No context is made here, so update returns at once and finish gives nullopt.
    case DigestAlgorithm::none: return;
    }
    context_.reset(EVP_MD_CTX_new());
    if (context_ && EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) context_.reset();
}

void DigestStream::update(std::string_view bytes) {
    if (!context_ || bytes.empty()) return;
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) context_.reset();
}

std::optional<Digest> DigestStream::finish() {
    if (!context_) return std::nullopt;
    // The buffer fits any digest; length gives the real size, for example 16 bytes for MD5 and 64
    // for SHA-512.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const bool done = EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1;
    // Released before success is checked, so a second finish always gives nullopt.
    context_.reset();
    if (!done) return std::nullopt;
    return Digest{algorithm_, std::string(reinterpret_cast<const char*>(digest.data()), length)};
}

}  // namespace larkwell::sys
