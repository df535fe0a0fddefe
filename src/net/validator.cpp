/*
 * Picks the If-Range validator from a response's headers and prefers a strong ETag over
 * Last-Modified. same_kind_validator chooses by the stored validator's leading quote, so that
 * value is only ever matched against a header of its own kind.
 */
#include "net/validator.h"

#include "core/text.h"

namespace larkwell::net {

namespace {

std::optional<std::string> strong_etag(const Response& response) {
    const auto etag = response.header("ETag");
    if (!etag) return std::nullopt;
    const std::string_view value = trim(*etag);
    // A weak tag begins with W/ and so fails the front check. A lone '"' fails the size check.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;  // weak or malformed
    return std::string(value);
}

std::optional<std::string> last_modified(const Response& response) {
    const auto date = response.header("Last-Modified");
    if (!date || trim(*date).empty()) return std::nullopt;
    return std::string(trim(*date));
}

}  // namespace

std::optional<std::string> validator_of(const Response& response) {
    if (auto etag = strong_etag(response)) return etag;
    return last_modified(response);
}

std::optional<std::string> same_kind_validator(const Response& response, std::string_view validator) {
    return validator.starts_with('"') ? strong_etag(response) : last_modified(response);
}

}  // namespace larkwell::net
