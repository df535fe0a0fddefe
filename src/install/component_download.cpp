#include "install/component_download.h"

#include <optional>

#include "core/log.h"
#include "download/downloader.h"
#include "install/path_safety.h"
#include "net/url.h"

namespace larkwell::install {

namespace fs = std::filesystem;

bool digest_matches(const fs::path& file, const sys::ExpectedDigest& expected, std::string* computed) {
    if (!expected.checks()) return true;
    std::optional<sys::Digest> digest;
    if (auto made = sys::compute_file_digest(file, expected.algorithm)) digest = std::move(*made);
    if (computed) *computed = digest ? digest->text() : std::string();
    return expected.accepts(digest);
}

Result<feed::Artifact> get_alternate_component(RunContext& context, const std::string& role) {
    auto release = context.config_server_release();
    if (!release) return std::unexpected(release.error());
    const feed::Artifact* found = release->find(role);
    if (!found) return fail(ErrorKind::feed, "no component " + role + " in " + context.config_url());
    log::info(log::PARSER, "found alternate component {}, md5 {}", role, found->digest.text);
    return *found;
}

namespace {

// The state of one call: the record being filled and the expected digest,
// which the configuration server's copy may replace.
struct Fetch {
    RunContext& context;
    const feed::Artifact& artifact;
    const fs::path& cache_dir;
    download::ByteCounter& progress;
    sys::ExpectedDigest expected;
    LocalComponent record;
    std::optional<Error> failure;  // the last attempt's, for the run's final error
};

void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void copy_local(Fetch& fetch) {
    const feed::Artifact& artifact = fetch.artifact;
    const fs::path destination = fetch.cache_dir / artifact.role;
    std::error_code ec;
    fs::copy_file(artifact.url, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        // Which file could not be read or written is not in the system's text.
        fetch.failure = Error(ErrorKind::disk,
                              fmt::format("{}: copying {} to {}", ec.message(), artifact.url, destination.string()));
        log::error(log::MAIN, "copy {} error: {}", artifact.url, fetch.failure->message);
        remove_file(destination);  // a partial copy is no component
        return;
    }
    log::info(log::MAIN, "copy {} success", artifact.url);
    fetch.progress.add(artifact.size);
    // A local copy is checked like a download; a copy that fails is deleted.
    std::string digest;
    if (!digest_matches(destination, fetch.expected, &digest)) {
        log::info(log::MAIN, "{} md5 not match: {} != {}", artifact.role, digest, fetch.expected.text);
        fetch.failure = Error(ErrorKind::digest, fmt::format("{} md5 not match: {} != {}", artifact.role,
                                                             digest.empty() ? "(none)" : digest, fetch.expected.text));
        remove_file(destination);
        return;
    }
    fetch.record.path = destination.string();
}

enum class Verdict { accepted, not_downloaded, mismatch };

// One download and its verdict. On a mismatch `digest` holds the computed
// digest (empty when it could not be computed).
Verdict fetch_and_check(Fetch& fetch, const net::HttpClient& client, const std::string& url, std::string& digest,
                        const std::string& failure_prefix) {
    auto file = download::download_file(
        fetch.artifact.role, url, fetch.cache_dir, client, {}, fetch.progress,
        download::DownloadOptions{
            .expected_size = fetch.artifact.size, .stop = fetch.context.stop(), .digest = fetch.expected});
    if (!file) {
        log::error(log::MAIN, "{}: {}", failure_prefix, file.error().message);
        fetch.failure = file.error();
        return Verdict::not_downloaded;
    }
    // The download hashed the bytes as they were written, with the expected
    // digest's algorithm; the whole file is read again only when there was none.
    std::optional<sys::Digest> computed = std::move(file->digest);
    if (fetch.expected.checks() && (!computed || computed->algorithm != fetch.expected.algorithm)) {
        computed.reset();
        if (auto made = sys::compute_file_digest(file->path, fetch.expected.algorithm)) computed = std::move(*made);
    }
    digest = computed ? computed->text() : std::string();
    if (fetch.expected.accepts(computed)) {
        fetch.record.path = file->path;
        return Verdict::accepted;
    }
    log::info(log::MAIN, "{} md5 not match: {} != {}", fetch.artifact.role, digest, fetch.expected.text);
    fetch.failure = Error(ErrorKind::digest, fmt::format("{} md5 not match: {} != {}", fetch.artifact.role,
                                                         digest.empty() ? "(none)" : digest, fetch.expected.text));
    // Bytes that failed their digest are never kept (nor left to fill the
    // disk the next attempt needs); the next attempt downloads them anew.
    download::remove_download(file->path);
    return Verdict::mismatch;
}

void download_remote(Fetch& fetch) {
    auto client = fetch.context.download_client();
    if (!client) {
        log::error(log::MAIN, "Failed to build request client: {}", client.error().message);
        fetch.failure = client.error();
        return;
    }
    const feed::Artifact& artifact = fetch.artifact;
    const std::string& role = artifact.role;
    std::string previous_digest;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (fetch.context.stop().stop_requested()) return;
        log::debug(log::MAIN, "try download {}/3 {}", attempt, role);
        const std::string url = artifact.url + "?t=" + artifact.version;
        std::string digest;
        const Verdict verdict = fetch_and_check(fetch, *client, url, digest,
                                                fmt::format("Failed to download {}/3 {}", attempt, artifact.url));
        if (verdict == Verdict::accepted) break;
        // A file that cannot be written will not be written by another attempt.
        if (verdict == Verdict::not_downloaded && fetch.failure->kind == ErrorKind::disk) return;
        if (verdict == Verdict::not_downloaded) continue;
        if (!previous_digest.empty() && previous_digest == digest) {
            auto alternate = get_alternate_component(fetch.context, role);
            if (!alternate) {
                log::error(log::MAIN, "get md5 from alternate url error");
                log::info(log::MAIN, "{}: {}", role, alternate.error().message);
                break;
            }
            log::info(log::MAIN, "{} get md5 from alternate url: {}", role, alternate->digest.text);
            fetch.expected = alternate->digest;
        } else {
            previous_digest = digest;
        }
    }
    if (fetch.record.path || fetch.context.stop().stop_requested()) return;

    // The last chance: the same path on the alternate download host.
    if (artifact.url.find("dl.") == std::string::npos) return;
    auto parsed = net::Url::parse(artifact.url);
    if (!parsed) return;
    if (!parsed->set_hostname(fetch.context.settings().alt_download_host))
        log::error(log::MAIN, "Failed to set alternate hostname for URL: {}", artifact.url);
    const std::string alternate_url = parsed->href();
    log::info(log::MAIN, "try download from alternate url: {}", alternate_url);
    std::string digest;
    // With no expected digest the file is taken unverified, as the attempts above take it.
    (void)fetch_and_check(fetch, *client, alternate_url, digest,
                          fmt::format("Failed to download from {}", alternate_url));
}

}  // namespace

LocalComponent download_componment(RunContext& context, const feed::Artifact& artifact, const fs::path& cache_dir,
                                   download::ByteCounter& progress) {
    Fetch fetch{.context = context,
                .artifact = artifact,
                .cache_dir = cache_dir,
                .progress = progress,
                .expected = artifact.digest,
                .record = LocalComponent{.role = artifact.role,
                                         .version = artifact.version,
                                         .size = artifact.size,
                                         .md5 = artifact.digest.text,
                                         .path = std::nullopt,
                                         .failure = std::nullopt},
                .failure = std::nullopt};
    log::info(log::MAIN, "start download component {} {}, url: {} md5: {}", artifact.role, artifact.version,
              artifact.url, artifact.digest.text);
    // The role names a file in the cache folder; the run refuses unsafe roles
    // before it gets here, this keeps the function safe on its own.
    if (!is_safe_file_name(artifact.role)) {
        fetch.failure = Error(ErrorKind::refused_input, "the role is not a safe file name");
    } else if (artifact.url.starts_with("http")) {
        download_remote(fetch);
    } else if (!context.online()) {
        copy_local(fetch);
    } else {
        // An online feed names no local files ("x:payload.7z" is not a path).
        fetch.failure = check_download_url(artifact.url).error();
        log::error(log::MAIN, "{}", fetch.failure->message);
    }
    fetch.record.md5 = fetch.expected.text;
    if (!fetch.record.path) {
        fetch.record.failure = fetch.failure ? *fetch.failure : Error(ErrorKind::network, "not obtained");
        if (context.stop().stop_requested()) fetch.record.failure = Error(ErrorKind::cancelled, "cancelled");
    }
    log::info(log::MAIN, "end download component {}", artifact.role);
    return std::move(fetch.record);
}

}  // namespace larkwell::install
