// A URL parsed and serialised by the WHATWG URL Standard.
//
//   auto url = Url::parse("App.zip", &base);   // Result<Url>
//   url->href();                               // serialised form
//
// Parsing never throws; a failure is an Error ("Invalid URL: ..."). Hosts go
// through IDNA (UTS #46, non-transitional) via libidn2.
// Thread: a Url is a plain value; distinct values may be used on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace larkwell::net {

class Url {
public:
    // Parses `input` (an absolute URL, or a reference when `base` is given).
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The serialised URL ("href").
    const std::string& href() const { return href_; }

    // Component getters as the URL Standard's API names them.
    std::string protocol() const;   // "https:"
    std::string scheme() const;     // "https"
    std::string username() const;
    std::string password() const;
    std::string host() const;       // hostname plus ":port" when a port is set
    std::string hostname() const;   // serialised host ("[::1]" for IPv6)
    std::string port() const;       // "" when the port is null or the default
    std::string pathname() const;   // serialised path, percent-encoding kept
    std::string search() const;     // "" or "?query"
    std::string hash() const;       // "" or "#fragment"
    std::string origin() const;

    bool has_opaque_path() const;
    bool is_special() const;

    // The URL Standard's setters. Each returns false (and leaves the URL as it
    // was) when the new value is refused.
    bool set_hostname(std::string_view value);
    bool set_host(std::string_view value);
    bool set_port(std::string_view value);
    bool set_pathname(std::string_view value);
    bool set_search(std::string_view value);
    bool set_hash(std::string_view value);
    bool set_username(std::string_view value);
    bool set_password(std::string_view value);
    bool set_protocol(std::string_view value);

    bool operator==(const Url& other) const { return href_ == other.href_; }

private:
    // Components are stored as offsets into href_ (see url.cpp).
    std::string href_;
    std::uint32_t protocol_end_ = 0;
    std::uint32_t username_end_ = 0;
    std::uint32_t host_start_ = 0;
    std::uint32_t host_end_ = 0;
    std::optional<std::uint32_t> port_;
    std::uint32_t pathname_start_ = 0;
    std::optional<std::uint32_t> search_start_;
    std::optional<std::uint32_t> hash_start_;
    bool has_opaque_path_ = false;
    bool has_host_ = false;
    friend struct UrlAccess;
};

}  // namespace larkwell::net
