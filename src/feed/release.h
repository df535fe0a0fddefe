// The release a feed describes, typed: what the rest of the installer works
// with once the feed has been read and its locations resolved.
//
// The application archive (the feed's files[0]) is `app`; it carries the role
// "installer", which names it in progress reports, log lines and the alternate
// digest lookup, as the wire format has always done. `components` are the
// feed's `componments` in their order. Locations are absolute URLs (online
// feed) or paths beside the feed file (local feed).
// Thread: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feed/records.h"
#include "system/digest_value.h"

namespace larkwell::feed {

inline constexpr std::string_view APP_ROLE = "installer";

struct Artifact {
    std::string role;
    std::string version;
    std::string url;
    sys::ExpectedDigest digest;
    std::uint64_t size = 0;
    bool operator==(const Artifact&) const = default;
};

struct Release {
    std::string version;
    Artifact app;
    std::vector<Artifact> components;

    // Components in feed order, then the application archive: the order in
    // which downloads start and records are kept.
    std::vector<Artifact> artifacts() const;
    // The artifact of `role`: the first component of that role, else the
    // application archive for "installer"; nullptr when there is none.
    const Artifact* find(std::string_view role) const;
    // How many artifacts the release has (components and the application).
    std::size_t artifact_count() const { return components.size() + 1; }
    bool operator==(const Release&) const = default;
};

// A read Config whose urls are already normalised. `config.files` must not be empty.
Release to_release(const Config& config);

}  // namespace larkwell::feed
