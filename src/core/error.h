// Error values. Every fallible operation returns Result<T>: the value, or an
// Error that carries the message text shown to the user or written to the log.
// No error codes travel inside the program.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace larkwell {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    bool operator==(const Error&) const = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// `return fail("download error");`
inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace larkwell
