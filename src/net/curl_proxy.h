// The installer client's proxy choice from the environment.
//
// HTTP_PROXY (else http_proxy) wins and applies to http URLs only; otherwise
// HTTPS_PROXY (else https_proxy) applies to https URLs only. A variable that is
// set but not valid UTF-8 counts as not set. A value without "://" is read as
// an http URL; user name and password in it authenticate with the proxy. An
// empty or unreadable value is an error (after it was logged, masked).
//
// Thread: choose_proxy() reads the process environment; pure otherwise.
// Internal to the HTTP client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace larkwell::net::detail {

struct ProxyChoice {
    std::string scheme;  // "http" or "https": the URLs this proxy serves
    std::string url;     // normalised proxy URL handed to libcurl (scheme added when missing)
};

// The value as it may be logged: the password part of the user info replaced
// by "****" ("http://user:****@host:3128"). Values without a password are
// unchanged.
std::string mask_proxy_password(std::string_view value);

// Reads one proxy value: adds "http://" when there is no scheme and checks
// that libcurl can use it. Fails with "Invalid proxy URL: ..." otherwise.
Result<std::string> parse_proxy_value(std::string_view value);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_env_utf8(const char* name);

// Steps of the choice above, logging "use http proxy: {}" / "use https proxy: {}"
// (target larkwell, info). nullopt: no explicit proxy (libcurl's own discovery).
Result<std::optional<ProxyChoice>> choose_proxy();

}  // namespace larkwell::net::detail
