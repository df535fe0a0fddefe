// Build-time settings of one product build, gathered in one record so that
// tests can pass their own values (loopback origins) without a special build.
// Thread: immutable after construction; share by const reference.
#pragma once

#include <cstdint>
#include <string>

namespace larkwell {

struct Settings {
    // Installer identity.
    std::string product_name;   // "Olvenna Installer"; also the log file name
    std::string version;        // "1.1.5"
    std::string description;
    std::string bundle_id;      // "com.olvenna.vantrel.installer"; names the log directory
    // Servers and hosts.
    std::string site_origin;        // product web site, e.g. "https://www.olvenna.example"
    std::string config_origin;      // configuration server: "https://" + configuration host
    std::string alt_download_host;  // host name only; replaces the host of "dl." URLs
    std::string bugreport_origin;   // bug-report server origin
    std::string report_email;       // placeholder e-mail address of error reports
    std::string dummy_base_url;     // absolute https URL on a host that never resolves
    // A PEM file of certificate authorities the run's HTTP clients trust
    // besides the system roots. Never set by a build: empty in every
    // executable; tests set it to their own authority to serve over HTTPS.
    std::string extra_ca_file;
    // Time limits (connect, and read per piece) of the installer's HTTP
    // clients, in seconds. Fixed in a product build; tests shorten them to
    // run stalls through whole installations.
    std::uint64_t feed_timeout_secs = 30;       // the feed fetch of a run
    std::uint64_t download_timeout_secs = 90;   // every component download
};

// The values compiled into this build.
const Settings& build_settings();

}  // namespace larkwell
