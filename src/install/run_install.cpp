#include "install/run_install.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "download/byte_counter.h"
#include "feed/feed_parser.h"
#include "install/app_install.h"
#include "install/component_download.h"
#include "install/components.h"
#include "install/install_lock.h"
#include "install/path_safety.h"
#include "install/run_context.h"
#include "system/platform.h"

namespace larkwell::install {

namespace fs = std::filesystem;

namespace {

// Turns the downloads' byte counters into "Downloading" events: one task reads
// them every PROGRESS_INTERVAL and emits when their sum changed. stop() takes
// a last reading, so the final event counts every byte, and joins the task:
// no progress event follows it.
class ProgressReporter {
public:
    ProgressReporter(EventSink& sink, const std::deque<download::ByteCounter>& counters, std::uint64_t total)
        : sink_(sink), counters_(counters), total_(total) {
        task_ = spawn([this](std::stop_token stop) { run(stop); });
    }
    ~ProgressReporter() { stop(); }
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    void stop() {
        if (!task_.valid()) return;
        task_.request_stop();
        (void)task_.wait();
        task_ = {};
    }

private:
    void run(std::stop_token stop) {
        std::uint64_t reported = 0;  // the "Downloading" 0.0 event stands for nothing yet
        while (true) {
            const bool last = stop.stop_requested();
            std::uint64_t sum = 0;
            for (const auto& counter : counters_) sum += counter.load();
            if (sum != reported) {
                reported = sum;
                const double progress =
                    static_cast<double>(std::min(sum, total_)) / static_cast<double>(total_) * 100.0;
                sink_.emit_state({.state = InstallState::Downloading,
                                  .role = std::nullopt,
                                  .progress = progress,
                                  .total_bytes = total_});
            }
            if (last) return;
            sleep_unless_stopped(stop, PROGRESS_INTERVAL);
        }
    }

    EventSink& sink_;
    const std::deque<download::ByteCounter>& counters_;
    const std::uint64_t total_;
    Task<void> task_;
};

// Each folder must hold the whole release (the archives, then what they unpack to).
Result<> check_free_space(const std::vector<fs::path>& folders, std::uint64_t needed) {
    for (const auto& folder : folders) {
        std::error_code ec;
        const auto space = fs::space(folder, ec);
        if (ec) continue;  // unknown: let the writes decide
        if (space.available < needed) {
            return fail(ErrorKind::disk, fmt::format("Not enough free space in {}: {} bytes needed, {} bytes free",
                                                     log::quoted(folder.string()), needed, space.available));
        }
    }
    return {};
}

Result<feed::Release> obtain_release(RunContext& context) {
    Result<feed::Release> release;
    const AppInfo& info = context.info();
    if (context.online()) {
        auto client = context.client();
        if (!client) return std::unexpected(client.error());
        release = feed::parse_yml(*client, info.feedUrl, context.config_url(), context.settings(), context.stop());
    } else {
        log::info(log::MAIN, "offline mode, use local yml {}", info.feedUrl);
        release = feed::parse_yml_from_file(info.feedUrl, context.settings());
    }
    if (!release) {
        log::error(log::MAIN, "Failed to parse yml: {}", release.error().message);
        // A refused feed (signature, minimum release, expiry) is named to the
        // user: the feed may have been replaced, which is not a broken one.
        if (is_feed_refusal(release.error().kind)) return std::unexpected(release.error());
        // The user's text says why as well (which limit, which field).
        return fail(release.error().with_message(fmt::format("Failed to parse yml: {}", release.error().message)));
    }
    return release;
}

// Roles, the product name and the application id all become file names; an
// online feed's locations must be http(s) URLs, never local paths.
Result<> check_names(const AppInfo& info, const feed::Release& release, bool online) {
    for (const auto& component : release.components) {
        if (auto ok = check_component_role(component.role); !ok) {
            log::error(log::MAIN, "{}", ok.error().message);
            return ok;
        }
    }
    if (online) {
        std::vector<std::string_view> urls;
        for (const auto& component : release.components) urls.push_back(component.archive.url);
        urls.push_back(release.app.url);
        for (const std::string_view url : urls) {
            if (auto ok = check_download_url(url); !ok) {
                log::error(log::MAIN, "{}", ok.error().message);
                return ok;
            }
        }
    }
    for (auto ok : {check_app_name(info.name), check_app_id(info.appId)}) {
        if (!ok) {
            log::error(log::MAIN, "{}", ok.error().message);
            return ok;
        }
    }
    return {};
}

// What the downloads brought: the components in feed order, each already
// unpacked into its staging folder (or the error that stopped that), and the
// application archive.
struct Fetched {
    std::vector<LocalComponent> components;
    std::vector<Result<StagedComponent>> staged;
    FetchedArchive app;
};

// One archive to download: its key and its feed entry.
struct Wanted {
    feed::ArchiveKey key;
    const feed::Archive& archive;
};

// Downloads every archive at once, each on its own task, and joins them all.
// A component whose digest passed is unpacked into its staging folder on its
// task right away, while the other downloads (the application's above all)
// go on; its "Installing" event waits until every download ended.
// A task that ends abnormally stops the others; the run fails with its
// failure. Otherwise the first archive (components in feed order, then the
// application's) that was not obtained names the failure, in one line.
Result<Fetched> download_all(RunContext& context, const feed::Release& release, const Layout& layout, EventSink& sink,
                             std::stop_source& stop) {
    std::vector<Wanted> wanted;
    for (const auto& component : release.components)
        wanted.push_back({feed::ArchiveKey::component(component.role), component.archive});
    wanted.push_back({feed::ArchiveKey::application(), release.app});
    std::deque<download::ByteCounter> counters(wanted.size());
    ProgressReporter reporter(sink, counters, calc_totol_download_size(release));

    // Every archive has a cache folder of its own, named after its key (and
    // its place in the feed when a role repeats), so two downloads never
    // share a file whatever their URLs; the URL's file name is kept inside.
    std::vector<fs::path> folders;
    std::map<std::string, int, std::less<>> seen;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string name(wanted[i].key.name());
        fs::path folder = layout.cache_dir / (seen[name]++ == 0 ? name : fmt::format("{}.{}", name, i));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), folder.string()));
        folders.push_back(std::move(folder));
    }

    // One slot per component, written only by that component's task.
    std::vector<std::optional<Result<StagedComponent>>> staged(release.components.size());
    std::vector<Task<Result<FetchedArchive>>> downloads;
    downloads.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        std::optional<Result<StagedComponent>>* slot = i < staged.size() ? &staged[i] : nullptr;
        const feed::ComponentArchive* component = i < release.components.size() ? &release.components[i] : nullptr;
        downloads.push_back(
            spawn([&context, &layout, &one = wanted[i], &counter = counters[i], &folder = folders[i], slot, component] {
                auto fetched = download_componment(context, one.key, one.archive, folder, counter);
                if (fetched && slot && !context.stop().stop_requested())
                    *slot = stage_component(LocalComponent{.role = component->role,
                                                           .version = component->archive.version,
                                                           .size = component->archive.size,
                                                           .md5 = fetched->digest,
                                                           .path = fetched->path},
                                            layout.components_dir);
                return fetched;
            }));
    }
    std::vector<Result<FetchedArchive>> results;
    results.reserve(downloads.size());
    std::optional<Error> failure;
    for (auto& task : downloads) {
        auto result = task.wait();
        if (!result) {
            if (!failure) {
                log::error(log::MAIN, "Failed to download files: {}", result.error().message);
                failure = result.error();
                stop.request_stop();
            }
            continue;
        }
        results.push_back(std::move(*result));
    }
    reporter.stop();  // every download event comes before the first "Installing"
    if (failure) return fail(*failure);
    log::info(log::MAIN, "Download finished");
    if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");

    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]) continue;
        const Error& cause = results[i].error();
        return fail(cause.kind, fmt::format("Download failed: {}: {}", wanted[i].key.name(), cause.message));
    }
    Fetched fetched{.components = {}, .staged = {}, .app = std::move(*results.back())};
    for (std::size_t i = 0; i < release.components.size(); ++i) {
        const auto& component = release.components[i];
        fetched.components.push_back(LocalComponent{.role = component.role,
                                                    .version = component.archive.version,
                                                    .size = component.archive.size,
                                                    .md5 = std::move(results[i]->digest),
                                                    .path = std::move(results[i]->path)});
        fetched.staged.push_back(staged[i]
                                     ? std::move(*staged[i])
                                     : fail(fmt::format("component {} was not unpacked", log::quoted(component.role))));
    }
    return fetched;
}

// Nothing installed changes until every component and the application are
// unpacked and checked in their staging folders; then the old copy in the
// system applications folder goes, everything is swapped in together and
// the registry written. Any failure before the registry is written leaves
// the previous components and application as they were (the Replacement
// puts them back when it dies unfinished).
Result<> install_everything(Fetched& fetched, const Layout& layout, EventSink& sink) {
    Replacement replacement;
    if (auto ok = add_staged_components(fetched.components, std::move(fetched.staged), sink, replacement); !ok)
        return ok;

    sink.emit_state({.state = InstallState::Installing,
                     .role = std::string(feed::APP_ROLE),
                     .progress = std::nullopt,
                     .total_bytes = std::nullopt});
    auto bundle = stage_application(fetched.app.path, layout.app);
    if (!bundle) return std::unexpected(bundle.error());
    if (auto removed = remove_old_copy(layout.app.old_copy); !removed) return removed;
    replacement.add(std::move(*bundle), layout.app.installed_app);

    if (auto committed = replacement.commit(); !committed) {
        log::error(log::MAIN, "{}", committed.error().message);
        return committed;
    }
    if (auto written = write_components_json(layout.registry_file, layout.components_dir, fetched.components);
        !written) {
        log::error(log::MAIN, "failed to write components.json: {}", written.error().message);
        return written;
    }
    log::info(log::MAIN, "write components.json");
    replacement.finish();
    remove_archives(fetched.components);
    remove_application_archive(fetched.app.path);
    // The archives' own cache folders go with what is left in them: the
    // partial files and resume records of earlier runs (of other versions)
    // that this run did not continue.
    std::vector<fs::path> archives;
    for (const auto& component : fetched.components) archives.emplace_back(component.path);
    archives.emplace_back(fetched.app.path);
    for (const auto& archive : archives) {
        const fs::path folder = archive.parent_path();
        std::error_code ec;
        if (folder.parent_path() == layout.cache_dir) fs::remove_all(folder, ec);
    }
    return {};
}

}  // namespace

Result<> run_install(const AppInfo& info, EventSink& sink, const Settings& settings, std::stop_token stop) {
    // The run's own stop: the caller's, or a download that ended abnormally.
    std::stop_source run_stop;
    std::stop_callback forward(stop, [&run_stop] { run_stop.request_stop(); });
    RunContext context(info, settings, run_stop.get_token());

    sink.emit_state(
        {.state = InstallState::Parsing, .role = std::nullopt, .progress = std::nullopt, .total_bytes = std::nullopt});

    auto release = obtain_release(context);
    if (!release) return std::unexpected(release.error());
    log::info(log::MAIN, "get config finish, version: {}", release->version);
    if (auto ok = check_names(info, *release, context.online()); !ok) return ok;

    sink.emit_state({.state = InstallState::Downloading, .role = std::nullopt, .progress = 0.0, .total_bytes = 0});

    auto layout = context.layout();
    if (!layout) return std::unexpected(layout.error());
    // The lock comes before the cache is touched: a second installer of the
    // same product and user stops here.
    if (auto made = sys::make_dir_exist(layout->data_dir); !made) return fail(made.error());
    auto lock = InstallLock::acquire(layout->lock_file);
    if (!lock) {
        log::error(log::MAIN, "{}", lock.error().message);
        return std::unexpected(lock.error());
    }
    if (auto made = layout->create(); !made) return made;

    const std::uint64_t total = calc_totol_download_size(*release);
    log::debug(log::MAIN, "total download size: {}", total);
    if (auto ok = check_free_space({layout->cache_dir, layout->components_dir}, total); !ok) {
        log::error(log::MAIN, "{}", ok.error().message);
        return ok;
    }

    auto fetched = download_all(context, *release, *layout, sink, run_stop);
    if (!fetched) return std::unexpected(fetched.error());
    return install_everything(*fetched, *layout, sink);
}

}  // namespace larkwell::install
