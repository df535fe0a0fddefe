// Build-time settings of one product build, gathered in one record so that
// tests can pass their own values (loopback origins) without a special build.
// Thread: immutable after construction; share by const reference.
#pragma once

#include <cstdint>
#include <string>

namespace larkwell {

struct Settings {
    // Installer identity.
    std::string product_name;  // "Olvenna Installer"; also the log file name
    std::string version;       // "1.1.5"
    std::string description;
    std::string bundle_id;  // "com.olvenna.vantrel.installer"; names the log directory
    // Servers and hosts.
    std::string site_origin;        // product web site, e.g. "https://www.olvenna.example"
    std::string config_origin;      // configuration server: "https://" + configuration host
    std::string alt_download_host;  // host name only; replaces the host of "dl." URLs
    std::string bugreport_origin;   // bug-report server origin
    std::string report_email;       // placeholder e-mail address of error reports
    std::string dummy_base_url;     // absolute https URL on a host that never resolves
    // Ed25519 public keys that sign the release feed: Base64 of the raw 32
    // bytes, comma-separated. Empty: feeds are used as they arrive and ".sig"
    // files are never asked for. Otherwise every feed must carry a signature
    // that verifies with one of them (feed/feed_signature.h).
    std::string feed_public_keys;
    // The oldest release this build installs, as dotted numbers ("1.4.0";
    // missing parts count as 0). Empty: any release. A release engineer sets
    // it to the current release, so a host that serves an older feed with its
    // genuine signature cannot make the installer go back to that release
    // (feed/feed_freshness.h).
    std::string min_release_version;
    // A PEM file of certificate authorities the run's HTTP clients trust
    // besides the system roots. Never set by a build: empty in every
    // executable; tests set it to their own authority to serve over HTTPS.
    std::string extra_ca_file;
    // Time limits (connect, and read per piece) of the installer's HTTP
    // clients, in seconds. Fixed in a product build; tests shorten them to
    // run stalls through whole installations.
    std::uint64_t feed_timeout_secs = 30;      // the feed fetch of a run
    std::uint64_t download_timeout_secs = 90;  // every component download
    // The slowest body the installer waits for: a request whose body brings
    // fewer than min_rate_bytes_per_sec x min_rate_window_secs bytes in one
    // window fails like a stall and is retried (1 KiB/s over 60 s: a drip
    // just inside the read limit ends within two minutes, while a slow real
    // line of tens of KiB/s is far above it). Feed and downloads alike.
    std::uint64_t min_rate_bytes_per_sec = 1024;
    std::uint64_t min_rate_window_secs = 60;
    // The largest feed accepted, fetched or local (real feeds are a few KiB).
    std::uint64_t max_feed_bytes = 16 * 1024 * 1024;
};

// The values compiled into this build.
const Settings& build_settings();

}  // namespace larkwell
