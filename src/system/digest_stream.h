// An MD5 or SHA-512 digest fed piece by piece, on OpenSSL EVP.
//
// update() appends bytes to the digested stream; finish() gives the digest of
// everything fed so far, once (the context is spent after it; a second call
// gives nullopt). With DigestAlgorithm::none update() does nothing and finish()
// gives nullopt. Should OpenSSL fail (no memory, an algorithm the provider
// refuses), later updates are ignored and finish() gives nullopt, which no
// expected digest accepts.
// Ownership: owns its EVP_MD_CTX; moves, does not copy.
// Thread: one thread at a time (callers serialise).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "system/digest_value.h"

struct evp_md_ctx_st;

namespace larkwell::sys {

class DigestStream {
public:
    explicit DigestStream(DigestAlgorithm algorithm);
    DigestStream(DigestStream&&) noexcept = default;
    DigestStream& operator=(DigestStream&&) noexcept = default;
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    ~DigestStream() = default;

    void update(std::string_view bytes);
    std::optional<Digest> finish();
    DigestAlgorithm algorithm() const { return algorithm_; }

private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const;
    };
    DigestAlgorithm algorithm_;
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;  // null: none, failed or finished
};

}  // namespace larkwell::sys
