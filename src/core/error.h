// Error values. Every fallible operation returns Result<T>: the value, or an
// Error that carries the message text shown to the user or written to the log,
// and a kind that lets callers tell causes apart (a cancelled run from a full
// disk) without reading the text. The text is what the user sees; the kind
// never changes it.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace larkwell {

enum class ErrorKind {
    other,           // not classified
    network,         // no answer: connection, TLS, proxy, time limit, broken stream
    server_status,   // an answer that is not what was asked for (status, range, length)
    digest,          // bytes that do not match their expected digest
    disk,            // reading, writing, creating or removing files and folders
    extraction,      // the extraction program failed or could not run
    cancelled,       // stopped on request (a stop token, the run ending)
    feed,            // the feed could not be obtained or read
    feed_signature,  // a signed build got a feed without a signature that verifies
    feed_outdated,   // the feed's release is older than this build's minimum (or not comparable with it)
    feed_expired,    // a signed build got a feed past its `expires` (or with one that does not read)
    refused_input,   // outside input refused before use (an unsafe name, a bad URL)
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;

    Error() = default;
    // A failure not classified (ErrorKind::other).
    explicit Error(std::string text) : message(std::move(text)) {}
    // The kind first, as everywhere an Error is made: fail(kind, text).
    Error(ErrorKind k, std::string text) : message(std::move(text)), kind(k) {}

    // The same failure named again with another text (the user-facing one),
    // keeping the kind.
    Error with_message(std::string text) const { return Error(kind, std::move(text)); }

    bool operator==(const Error&) const = default;
};

// The value of a fallible operation, or its Error. A plain std::expected that
// the compiler will not let a caller drop: a result that may be ignored is
// discarded with `(void)` and a comment saying why. Converts to and from
// std::expected<T, Error>, so `fail(...)`, `std::unexpected` and `return {};`
// work as they do for std::expected.
template <typename T>
class Result;

namespace detail {
// `a == b` of a Result<T> `a` (exactly that type) and a plain value `b` that T compares with.
template <typename Self, typename R, typename U>
concept compares_as_value =
    std::same_as<Self, R> && !std::is_void_v<typename R::value_type> && !std::is_base_of_v<typename R::Base, U> &&
    requires(const typename R::value_type& t, const U& u) {
    { t == u } -> std::convertible_to<bool>;
};
}  // namespace detail

template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}

    // std::expected's own comparisons, chosen over its unconstrained
    // `expected == value` form, which would otherwise take a Result as the
    // value and compare it with itself.
    friend bool operator==(const Result& a, const Result& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
    template <typename G>
    friend bool operator==(const Result& a, const std::unexpected<G>& b) {
        return static_cast<const Base&>(a) == b;
    }
    // `Self` is deduced, never converted to: a value that converts to a
    // Result (a T) must not make this a candidate for comparing other types.
    template <typename Self, typename U>
    requires detail::compares_as_value<Self, Result, U>
    friend bool operator==(const Self& a, const U& b) { return a.has_value() && *a == b; }
};

// `return fail("download error");`
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// `return fail(ErrorKind::disk, "No space left on device: /x");`
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected<Error>(Error(kind, std::move(text)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A feed refused for what it is rather than for how it arrived: a signature
// that does not verify, an older release than the build accepts, an expired
// feed. The feed may have been replaced, so the user is told that reason.
inline bool is_feed_refusal(ErrorKind kind) {
    return kind == ErrorKind::feed_signature || kind == ErrorKind::feed_outdated || kind == ErrorKind::feed_expired;
}

}  // namespace larkwell
