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

Result<feed::Archive> get_alternate_component(RunContext& context, const feed::ArchiveKey& key) {
    auto release = context.config_server_release();
    if (!release) return std::unexpected(release.error());
    const feed::Archive* found = release->find(key);
    if (!found) return fail(ErrorKind::feed, fmt::format("no component {} in {}", key.name(), context.config_url()));
    log::info(log::PARSER, "found alternate component {}, md5 {}", key.name(), found->digest.text);
    return *found;
}

namespace {

// The state of one call: the expected digest, which the configuration
// server's copy may replace, the accepted file once there is one, and the
// last attempt's failure.
struct Fetch {
    RunContext& context;
    const feed::ArchiveKey& key;
    const std::string name;  // key.name(): log lines, the downloader's key, a local copy's file name
    const feed::Archive& archive;
    const fs::path& cache_dir;
    download::ByteCounter& progress;
    sys::ExpectedDigest expected;
    std::optional<std::string> accepted;
    std::optional<Error> failure;
};

void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void copy_local(Fetch& fetch) {
    const feed::Archive& archive = fetch.archive;
    const fs::path destination = fetch.cache_dir / fetch.name;
    std::error_code ec;
    fs::copy_file(archive.url, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        // Which file could not be read or written is not in the system's text.
        fetch.failure = Error(ErrorKind::disk,
                              fmt::format("{}: copying {} to {}", ec.message(), archive.url, destination.string()));
        log::error(log::MAIN, "copy {} error: {}", archive.url, fetch.failure->message);
        remove_file(destination);  // a partial copy is no component
        return;
    }
    log::info(log::MAIN, "copy {} success", archive.url);
    fetch.progress.add(archive.size);
    // A local copy is checked like a download; a copy that fails is deleted.
    std::string digest;
    if (!digest_matches(destination, fetch.expected, &digest)) {
        log::info(log::MAIN, "{} md5 not match: {} != {}", fetch.name, digest, fetch.expected.text);
        fetch.failure = Error(ErrorKind::digest, fmt::format("{} md5 not match: {} != {}", fetch.name,
                                                             digest.empty() ? "(none)" : digest, fetch.expected.text));
        remove_file(destination);
        return;
    }
    fetch.accepted = destination.string();
}

enum class Verdict { accepted, not_downloaded, mismatch };

// One download and its verdict. On a mismatch `digest` holds the computed
// digest (empty when it could not be computed).
Verdict fetch_and_check(Fetch& fetch, const net::HttpClient& client, const std::string& url, std::string& digest,
                        const std::string& failure_prefix) {
    auto file = download::download_file(
        fetch.name, url, fetch.cache_dir, client, {}, fetch.progress,
        download::DownloadOptions{
            .expected_size = fetch.archive.size, .stop = fetch.context.stop(), .digest = fetch.expected});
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
        fetch.accepted = file->path;
        return Verdict::accepted;
    }
    log::info(log::MAIN, "{} md5 not match: {} != {}", fetch.name, digest, fetch.expected.text);
    fetch.failure = Error(ErrorKind::digest, fmt::format("{} md5 not match: {} != {}", fetch.name,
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
    const feed::Archive& archive = fetch.archive;
    const std::string& role = fetch.name;
    std::string previous_digest;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (fetch.context.stop().stop_requested()) return;
        log::debug(log::MAIN, "try download {}/3 {}", attempt, role);
        const std::string url = archive.url + "?t=" + archive.version;
        std::string digest;
        const Verdict verdict = fetch_and_check(fetch, *client, url, digest,
                                                fmt::format("Failed to download {}/3 {}", attempt, archive.url));
        if (verdict == Verdict::accepted) break;
        // A file that cannot be written will not be written by another attempt.
        if (verdict == Verdict::not_downloaded && fetch.failure->kind == ErrorKind::disk) return;
        if (verdict == Verdict::not_downloaded) continue;
        if (!previous_digest.empty() && previous_digest == digest) {
            auto alternate = get_alternate_component(fetch.context, fetch.key);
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
    if (fetch.accepted || fetch.context.stop().stop_requested()) return;

    // The last chance: the same path on the alternate download host.
    if (archive.url.find("dl.") == std::string::npos) return;
    auto parsed = net::Url::parse(archive.url);
    if (!parsed) return;
    if (!parsed->set_hostname(fetch.context.settings().alt_download_host))
        log::error(log::MAIN, "Failed to set alternate hostname for URL: {}", archive.url);
    const std::string alternate_url = parsed->href();
    log::info(log::MAIN, "try download from alternate url: {}", alternate_url);
    std::string digest;
    // With no expected digest the file is taken unverified, as the attempts above take it.
    (void)fetch_and_check(fetch, *client, alternate_url, digest,
                          fmt::format("Failed to download from {}", alternate_url));
}

}  // namespace

Result<FetchedArchive> download_componment(RunContext& context, const feed::ArchiveKey& key,
                                           const feed::Archive& archive, const fs::path& cache_dir,
                                           download::ByteCounter& progress) {
    Fetch fetch{.context = context,
                .key = key,
                .name = std::string(key.name()),
                .archive = archive,
                .cache_dir = cache_dir,
                .progress = progress,
                .expected = archive.digest,
                .accepted = std::nullopt,
                .failure = std::nullopt};
    log::info(log::MAIN, "start download component {} {}, url: {} md5: {}", fetch.name, archive.version, archive.url,
              archive.digest.text);
    // The name names a file in the cache folder; the run refuses unsafe roles
    // before it gets here, this keeps the function safe on its own.
    if (!is_safe_file_name(fetch.name)) {
        fetch.failure = Error(ErrorKind::refused_input, "the role is not a safe file name");
    } else if (archive.url.starts_with("http")) {
        download_remote(fetch);
    } else if (!context.online()) {
        copy_local(fetch);
    } else {
        // An online feed names no local files ("x:payload.7z" is not a path).
        fetch.failure = check_download_url(archive.url).error();
        log::error(log::MAIN, "{}", fetch.failure->message);
    }
    log::info(log::MAIN, "end download component {}", fetch.name);
    if (fetch.accepted) return FetchedArchive{.path = std::move(*fetch.accepted), .digest = std::move(fetch.expected)};
    if (context.stop().stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
    return fail(fetch.failure ? std::move(*fetch.failure) : Error(ErrorKind::network, "not obtained"));
}

}  // namespace larkwell::install
