// Bringing one archive of the release (a component's, or the application's)
// into its cache folder: a remote one in up to three verified attempts (a
// replacement digest from the configuration server's feed after two
// identical mismatches; one last try from the alternate download host for
// "dl." URLs), a local one (offline feed only) by copying it under its key's
// name and checking it by the same digest rule. A file that fails its digest
// is deleted. The run gives every archive a cache folder of its own.
//
// The archive is named by its key (feed::ArchiveKey::name(): the component's
// role, or feed::APP_ROLE for the application archive) in log lines, in the
// downloader's records and in the configuration server's copy.
//
// Thread: download_componment blocks its caller; the installation run starts
// one per archive, each on its own task, and joins them. The run's context
// (client, configuration server's copy, stop token) is shared by them.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "download/byte_counter.h"
#include "feed/release.h"
#include "install/run_context.h"
#include "system/digest_value.h"

namespace larkwell::install {

// An archive that was fetched and accepted.
struct FetchedArchive {
    std::string path;            // the accepted copy in the cache folder
    sys::ExpectedDigest digest;  // the digest it was accepted by (possibly the configuration server's)
    bool operator==(const FetchedArchive&) const = default;
};

// The digest rule: no expected digest needs no check (true without reading
// the file); otherwise the file's digest in the expected algorithm must equal
// it. The computed digest in the feed's text form (empty when it could not be
// computed) goes to `computed` when given.
bool digest_matches(const std::filesystem::path& file, const sys::ExpectedDigest& expected, std::string* computed);

// The accepted copy, or why there is none: the last attempt's failure (its
// kind and text), "cancelled" (ErrorKind::cancelled) after a stop request.
// `progress` counts the bytes of the current attempt.
Result<FetchedArchive> download_componment(RunContext& context, const feed::ArchiveKey& key,
                                           const feed::Archive& archive, const std::filesystem::path& cache_dir,
                                           download::ByteCounter& progress);

// The archive of `key` in the configuration server's copy of the feed.
Result<feed::Archive> get_alternate_component(RunContext& context, const feed::ArchiveKey& key);

}  // namespace larkwell::install
