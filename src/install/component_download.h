// Bringing one artifact of the release (a component, or the application
// archive with the role "installer") into the run's cache folder: a remote
// one in up to three verified attempts (a replacement digest from the
// configuration server's feed after two identical mismatches; one last try
// from the alternate download host for "dl." URLs), a local one (offline
// feed only) by copying it under its role's name and checking it by the same
// digest rule. A file that fails its digest is deleted. The run gives every
// artifact a cache folder of its own.
//
// Thread: download_componment blocks its caller; the installation run starts
// one per artifact, each on its own task, and joins them. The run's context
// (client, cache folder, configuration server's copy, stop token) is shared
// by them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "download/byte_counter.h"
#include "feed/release.h"
#include "install/components.h"
#include "install/run_context.h"
#include "system/digest_value.h"

namespace larkwell::install {

// The digest rule: no expected digest needs no check (true without reading
// the file); otherwise the file's digest in the expected algorithm must equal
// it. The computed digest in the feed's text form (empty when it could not be
// computed) goes to `computed` when given.
bool digest_matches(const std::filesystem::path& file, const sys::ExpectedDigest& expected, std::string* computed);

// Never fails: `path` of the result is absent when no accepted copy lies in
// the cache folder (after a stop request too). `md5` of the result is the
// expected digest's text at the end (possibly the configuration server's).
// `progress` counts the bytes of the current attempt.
LocalComponent download_componment(RunContext& context, const feed::Artifact& artifact,
                                   const std::filesystem::path& cache_dir, download::ByteCounter& progress);

// The artifact of `role` in the configuration server's copy of the feed.
Result<feed::Artifact> get_alternate_component(RunContext& context, const std::string& role);

}  // namespace larkwell::install
