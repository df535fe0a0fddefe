// A URL parsed and serialised by the WHATWG URL Standard.
//
//   auto url = Url::parse("App.zip", &base);   // Result<Url>
//   url->href();                               // serialised form
//
// Parsing never throws; a failure is an Error ("Invalid URL: <input>"). Hosts
// go through IDNA (UTS #46, non-transitional) via libidn2, which also applies
// IDNA2008's code point rules: a few symbols UTS #46 accepts (U+2603 SNOWMAN,
// for example) make the URL fail here.
// Thread: a Url is a plain value; distinct values may be used on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace larkwell::net {

class Url {
public:
    // Parses `input` (an absolute URL, or a reference when `base` is given).
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The serialised URL ("href").
    const std::string& href() const { return href_; }

    // Component getters as the URL Standard's API names them.
    std::string protocol() const;  // "https:"
    std::string scheme() const;    // "https"
    std::string username() const;
    std::string password() const;
    std::string host() const;      // hostname plus ":port" when a port is set
    std::string hostname() const;  // serialised host ("[::1]" for IPv6)
    std::string port() const;      // "" when the port is null or the default
    std::string pathname() const;  // serialised path, percent-encoding kept
    std::string search() const;    // "" or "?query"
    std::string hash() const;      // "" or "#fragment"
    std::string origin() const;

    bool has_opaque_path() const;
    bool is_special() const;

    // The URL Standard's setters. Each returns true when the value took effect
    // and false when it was refused or ignored (a host for a URL with an opaque
    // path, for example). A refused value leaves the URL as it was, except for
    // what the Standard keeps: set_host("h:99999") sets the host "h" and
    // refuses the port.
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
    friend class UrlParser;

    bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
    bool cannot_have_credentials_or_port() const { return !host_ || host_->empty() || scheme_ == "file"; }
    std::string serialised_path() const;
    void serialise();  // rebuilds href_ from the components

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised host; "" is the empty host
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;  // segments, unless the path is opaque
    std::string opaque_path_;
    bool has_opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace larkwell::net
