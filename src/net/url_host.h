// Host parsing for the URL parser: domains (through IDNA), IPv4 in all its
// number forms, bracketed IPv6 and the opaque hosts of non-special schemes.
// Thread: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkwell::net::url_detail {

// The URL Standard's host parser. Returns the serialised host (IPv4 dotted,
// IPv6 in brackets and compressed, domains in ASCII) or nullopt when the host
// is invalid. `is_opaque` is true for non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// The "domain to ASCII" step with beStrict false: ASCII domains are lower-cased,
// others go through UTS #46 (non-transitional) in libidn2. nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace larkwell::net::url_detail
