#include "install/run_install.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>

#include "core/log.h"
#include "core/path_entry.h"
#include "core/task.h"
#include "core/uninterruptible.h"
#include "download/byte_counter.h"
#include "feed/feed_parser.h"
#include "install/cache_folders.h"
#include "install/component_download.h"
#include "install/install_lock.h"
#include "install/layout.h"
#include "install/path_safety.h"
#include "install/progress_reporter.h"
#include "install/registry.h"
#include "install/run_context.h"
#include "stage/app_install.h"
#include "stage/components.h"
#include "swap/recovery.h"
#include "swap/replacement.h"
#include "system/platform.h"

namespace larkwell::install {

namespace fs = std::filesystem;

namespace {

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

// Roles become file names, and must stay distinct on a case-insensitive disk
// (the product name and the application id were checked before the lock); an
// online feed's locations must be http(s) URLs, never local paths.
Result<> check_names(const feed::Release& release, bool online) {
    std::vector<std::string> roles;
    for (const auto& component : release.components) {
        if (auto ok = check_component_role(component.role); !ok) {
            log::error(log::MAIN, "{}", ok.error().message);
            return ok;
        }
        roles.push_back(component.role);
    }
    if (auto ok = check_distinct_roles(roles); !ok) {
        log::error(log::MAIN, "{}", ok.error().message);
        return ok;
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
    return {};
}

// What the downloads brought: the components in feed order, each already
// unpacked into its staging folder (or the error that stopped that; empty
// when it was never unpacked), and the application archive.
struct Fetched {
    std::vector<stage::LocalComponent> components;
    std::vector<std::optional<Result<stage::StagedComponent>>> staged;
    FetchedArchive app;
};

// One archive to download: its key and its feed entry.
struct Wanted {
    feed::ArchiveKey key;
    const feed::Archive& archive;
};

// What one component's task leaves: its record once its archive was
// accepted, and that archive unpacked into its staging folder.
struct ComponentSlot {
    std::optional<stage::LocalComponent> record;
    std::optional<Result<stage::StagedComponent>> staged;
};

// Downloads every archive at once, each on its own task, and joins them all.
// A component whose digest passed is unpacked into its staging folder on its
// task right away, while the other downloads (the application's above all)
// go on; its "Installing" event waits until every download ended.
// A task that ends abnormally stops the others; the run fails with its
// failure. Otherwise the first archive (components in feed order, then the
// application's) that was not obtained names the failure, in one line.
Result<Fetched> download_all(RunContext& context, const feed::Release& release, const Layout& layout,
                             events::EventSink& sink, std::stop_source& stop) {
    std::vector<Wanted> wanted;
    for (const auto& component : release.components)
        wanted.push_back({feed::ArchiveKey::component(component.role), component.archive});
    wanted.push_back({feed::ArchiveKey::application(), release.app});
    std::deque<download::ByteCounter> counters(wanted.size());
    ProgressReporter reporter(sink, counters, calc_totol_download_size(release));

    // Every archive has a cache folder of its own (install/cache_folders.h),
    // so two downloads never share a file whatever their URLs; the URL's file
    // name is kept inside.
    if (auto ok = prepare_cache_folder(layout.cache_dir); !ok) return std::unexpected(ok.error());
    std::vector<std::string> keys;
    for (const auto& one : wanted) keys.emplace_back(one.key.name());
    std::vector<fs::path> folders;
    for (const auto& name : cache_folder_names(keys)) {
        fs::path folder = layout.cache_dir / name;
        if (auto ok = prepare_cache_folder(folder); !ok) return std::unexpected(ok.error());
        folders.push_back(std::move(folder));
    }

    // One slot per component, written only by that component's task.
    std::vector<ComponentSlot> slots(release.components.size());
    std::vector<Task<Result<FetchedArchive>>> downloads;
    downloads.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        ComponentSlot* slot = i < slots.size() ? &slots[i] : nullptr;
        const feed::ComponentArchive* component = i < release.components.size() ? &release.components[i] : nullptr;
        downloads.push_back(
            spawn([&context, &layout, &one = wanted[i], &counter = counters[i], &folder = folders[i], slot, component] {
                auto fetched = download_componment(context, one.key, one.archive, folder, counter);
                if (!fetched || !slot) return fetched;
                slot->record = stage::LocalComponent{.role = component->role,
                                                     .version = component->archive.version,
                                                     .size = component->archive.size,
                                                     .md5 = fetched->digest,
                                                     .path = fetched->path};
                if (!context.stop().stop_requested())
                    slot->staged = stage::stage_component(*slot->record, layout.components_dir);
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
    // Every archive was obtained, so every component's task left its record.
    Fetched fetched{.components = {}, .staged = {}, .app = std::move(*results.back())};
    for (auto& slot : slots) {
        fetched.components.push_back(std::move(*slot.record));
        fetched.staged.push_back(std::move(slot.staged));
    }
    return fetched;
}

// The run's lock, taken before the run touches anything of the product; a
// journal or hidden entries left by a dead run are dealt with while it is
// held (swap/recovery.h). Makes the data folder.
Result<InstallLock> lock_and_recover(const Layout& layout) {
    if (auto made = sys::make_dir_exist(layout.data_dir); !made) return fail(made.error());
    auto lock = InstallLock::acquire(layout.lock_file);
    if (!lock) {
        log::error(log::MAIN, "{}", lock.error().message);
        return lock;
    }
    // The repair moves and deletes entries in the components folder: a link
    // there is replaced first, never followed.
    if (exists_no_follow(layout.components_dir)) {
        if (auto ok = prepare_own_folder(layout.components_dir, "the components folder"); !ok)
            return std::unexpected(ok.error());
    }
    if (auto repaired = swap::recover_installation({.journal_file = layout.journal_file,
                                                    .registry_file = layout.registry_file,
                                                    .bundle = layout.app.installed_app,
                                                    .components_dir = layout.components_dir});
        !repaired)
        return std::unexpected(repaired.error());
    return lock;
}

// A fetched archive goes one way: staged (stage/: the components on their
// download tasks, the application here), then swapped in all together
// (swap/), then listed in the registry. Nothing installed changes until every
// component and the application are unpacked and checked in their staging
// folders; then the old copy in the system applications folder goes,
// everything is swapped in together and the registry written. Any failure
// before the registry is written leaves the previous components and
// application as they were (the swap::Replacement puts them back when it
// dies unfinished). A stop asked for while the archives unpacked ends the
// run before the old copy goes and the swap begins; once past that check the
// swap runs to its end, and a quitting window waits for it (the stretch is
// Uninterruptible from before the check, so a quit either is seen here or
// sees the stretch).
Result<> install_everything(Fetched& fetched, const Layout& layout, events::EventSink& sink,
                            const std::stop_token& stop) {
    swap::Replacement replacement;
    std::map<std::string, fs::path> places;
    if (auto ok =
            stage::add_staged_components(fetched.components, std::move(fetched.staged), sink, replacement, &places);
        !ok)
        return ok;

    sink.emit_state({.state = events::InstallState::Installing,
                     .role = std::string(feed::APP_ROLE),
                     .progress = std::nullopt,
                     .total_bytes = std::nullopt});
    auto bundle = stage::stage_application(fetched.app.path, layout.app.installed_app);
    if (!bundle) return std::unexpected(bundle.error());
    const Uninterruptible swapping;
    if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
    if (auto removed = stage::remove_old_copy(layout.app.old_copy); !removed) return removed;
    replacement.add(std::move(*bundle), layout.app.installed_app);

    // One text: the journal carries it, so a recovery writes what the run does.
    const std::string registry = components_json_text(fetched.components, places);
    const swap::Replacement::JournalPlan journal{
        .journal_file = layout.journal_file, .registry_file = layout.registry_file, .registry_new = registry};
    if (auto committed = replacement.commit(journal); !committed) {
        log::error(log::MAIN, "{}", committed.error().message);
        return committed;
    }
    if (auto written = write_components_json(layout.registry_file, registry); !written) {
        log::error(log::MAIN, "failed to write components.json: {}", written.error().message);
        return written;
    }
    log::info(log::MAIN, "write components.json");
    // The commit point: from here on the new version is installed.
    if (auto finished = replacement.finish(); !finished) {
        log::error(log::MAIN, "{}", finished.error().message);
        return finished;
    }
    return {};
}

// Everything in the cache goes after a success: the archives, their
// folders with the partial files and resume records of earlier runs (of
// other versions) that this run did not continue, and whatever earlier
// versions of the installer left there. Best effort; the lock is held.
void empty_cache(const Fetched& fetched, const Layout& layout) {
    remove_archives(fetched.components);
    stage::remove_application_archive(fetched.app.path);
    std::vector<fs::path> cached;
    std::error_code ec;
    for (fs::directory_iterator it(layout.cache_dir, ec), end; !ec && it != end; it.increment(ec))
        cached.push_back(it->path());
    for (const auto& entry : cached) fs::remove_all(entry, ec);
}

}  // namespace

Result<> run_install(const AppInfo& info, events::EventSink& sink, const Settings& settings, std::stop_token stop,
                     const std::function<void()>& installed) {
    // The run's own stop: the caller's, or a download that ended abnormally.
    std::stop_source run_stop;
    std::stop_callback forward(stop, [&run_stop] { run_stop.request_stop(); });
    RunContext context(info, settings, run_stop.get_token());

    sink.emit_state({.state = events::InstallState::Parsing,
                     .role = std::nullopt,
                     .progress = std::nullopt,
                     .total_bytes = std::nullopt});

    // The product name and id become folder names before anything is read.
    for (auto ok : {check_app_name(info.name), check_app_id(info.appId)}) {
        if (!ok) {
            log::error(log::MAIN, "{}", ok.error().message);
            return ok;
        }
    }
    auto layout = context.layout();
    if (!layout) return std::unexpected(layout.error());
    // With the product's data folder present, the lock and the recovery of a
    // dead run come first, before the feed: an installation left half
    // swapped is made whole even when the feed cannot be reached. Without
    // it there is nothing to recover, and nothing is written before the
    // feed and its names were accepted.
    std::optional<InstallLock> lock;
    if (std::error_code ec; fs::is_directory(layout->data_dir, ec)) {
        auto locked = lock_and_recover(*layout);
        if (!locked) return std::unexpected(locked.error());
        lock.emplace(std::move(*locked));
    }

    auto release = obtain_release(context);
    if (!release) return std::unexpected(release.error());
    log::info(log::MAIN, "get config finish, version: {}", release->version);
    if (auto ok = check_names(*release, context.online()); !ok) return ok;

    sink.emit_state(
        {.state = events::InstallState::Downloading, .role = std::nullopt, .progress = 0.0, .total_bytes = 0});

    if (!lock) {
        auto locked = lock_and_recover(*layout);
        if (!locked) return std::unexpected(locked.error());
        lock.emplace(std::move(*locked));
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
    if (auto ok = install_everything(*fetched, *layout, sink, context.stop()); !ok) return ok;
    if (installed) installed();
    empty_cache(*fetched, *layout);
    return {};
}

}  // namespace larkwell::install
