// Bringing one component of the feed into the cache directory: a remote one
// in up to three verified attempts (a replacement digest from the
// configuration server's feed after two identical mismatches; one last try
// from the alternate download host for "dl." URLs), a local one (offline
// feed) by copying it under its role's name.
//
// Thread: download_componment blocks its caller; the installation run starts
// one per component, each on its own task. Each call builds its own client.
#pragma once

#include <filesystem>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "core/settings.h"
#include "download/downloader.h"
#include "feed/records.h"
#include "install/components.h"
#include "net/http_client.h"

namespace larkwell::install {

// The digest rule: empty `expected` needs no check (returns true without
// reading the file); 32 characters: MD5 lower-case hex; otherwise SHA-512
// Base64. The computed digest (empty when it could not be computed) goes to
// `computed` when given.
bool digest_matches(const std::filesystem::path& file, const std::string& expected, std::string* computed);

// Never fails: `path` of the result is absent when no accepted copy lies in
// the cache directory. `md5` of the result is the expected digest at the end
// (possibly the configuration server's). `config_url` is the configuration
// server's feed URL (empty offline). `progress` receives (role, bytes so far)
// per attempt. The alternate host is settings.alt_download_host.
LocalComponent download_componment(const feed::Component& component, const std::filesystem::path& cache_dir,
                                   const std::string& config_url, Sender<download::Progress> progress,
                                   const Settings& settings = build_settings());

// The component of `role` in the feed at `config_url`, read from the feed
// cache or fetched into it with parse_yml (no fallback URL).
Result<feed::Component> get_alternate_component(const net::HttpClient& client, const std::string& config_url,
                                                const std::string& role,
                                                const Settings& settings = build_settings());

}  // namespace larkwell::install
