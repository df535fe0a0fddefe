// The release a feed describes, typed: what the rest of the installer works
// with once the feed has been read and its locations resolved.
//
// The application archive (the feed's files[0]) is `app`; the optional
// components (the feed's `componments`, in their order) are `components`.
// The two are distinct types from here to the registry: only a component has
// a role, and only components are unpacked into the components folder and
// recorded in the registry. Where a text must name the application archive
// (progress events, log lines, its cache folder, the lookup in the
// configuration server's copy) ArchiveKey::name() gives APP_ROLE, the name
// the wire format has always used for it.
//
// Locations are absolute URLs (online feed) or paths beside the feed file
// (local feed).
// Thread: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/records.h"
#include "system/digest_value.h"

namespace larkwell::feed {

// The one text that names the application archive where a role is expected.
inline constexpr std::string_view APP_ROLE = "installer";

// One file of the release: where it is, the digest the feed asks for, its
// declared size, and the version it belongs to.
struct Archive {
    std::string version;
    std::string url;
    sys::ExpectedDigest digest;
    std::uint64_t size = 0;
    bool operator==(const Archive&) const = default;
};

// An optional component: its role (one file name inside the components
// folder) and its archive.
struct ComponentArchive {
    std::string role;
    Archive archive;
    bool operator==(const ComponentArchive&) const = default;
};

// Which archive of a release: the application's, or the component of a role.
class ArchiveKey {
public:
    static ArchiveKey application() { return ArchiveKey(std::nullopt); }
    static ArchiveKey component(std::string role) { return ArchiveKey(std::move(role)); }

    bool is_application() const { return !role_; }
    // The component's role, or APP_ROLE for the application archive.
    std::string_view name() const { return role_ ? std::string_view(*role_) : APP_ROLE; }
    bool operator==(const ArchiveKey&) const = default;

private:
    explicit ArchiveKey(std::optional<std::string> role) : role_(std::move(role)) {}
    std::optional<std::string> role_;
};

struct Release {
    std::string version;
    Archive app;
    std::vector<ComponentArchive> components;

    // The application archive, or the first component of the key's role;
    // nullptr when no component has it.
    const Archive* find(const ArchiveKey& key) const;
    // How many archives the release has (the components and the application's).
    std::size_t archive_count() const { return components.size() + 1; }
    bool operator==(const Release&) const = default;
};

// A read Config whose urls are already normalised. `config.files` must not be empty.
Release to_release(const Config& config);

}  // namespace larkwell::feed
