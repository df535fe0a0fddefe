#include "install/run_install.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "download/byte_counter.h"
#include "feed/feed_parser.h"
#include "install/app_install.h"
#include "install/component_download.h"
#include "install/components.h"
#include "install/path_safety.h"
#include "install/run_context.h"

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
        std::mutex mutex;
        std::condition_variable_any wake;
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
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, PROGRESS_INTERVAL, [] { return false; });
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
        release = feed::parse_yml_from_file(info.feedUrl);
    }
    if (!release) {
        log::error(log::MAIN, "Failed to parse yml: {}", release.error().message);
        // The user's text says why as well (which limit, which field).
        return fail(release.error().with_message(fmt::format("Failed to parse yml: {}", release.error().message)));
    }
    return release;
}

// Roles, the product name and the application id all become file names.
Result<> check_names(const AppInfo& info, const feed::Release& release) {
    for (const auto& component : release.components) {
        if (auto ok = check_component_role(component.role); !ok) {
            log::error(log::MAIN, "{}", ok.error().message);
            return ok;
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

// Downloads every artifact at once, each on its own task, and joins them all.
// A task that ends abnormally stops the others; the run fails with its failure.
Result<std::vector<LocalComponent>> download_all(RunContext& context, const feed::Release& release,
                                                 const Layout& layout, EventSink& sink, std::stop_source& stop) {
    const std::vector<feed::Artifact> artifacts = release.artifacts();
    std::deque<download::ByteCounter> counters(artifacts.size());
    ProgressReporter reporter(sink, counters, calc_totol_download_size(release));

    std::vector<Task<LocalComponent>> downloads;
    downloads.reserve(artifacts.size());
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
        downloads.push_back(spawn([&context, &artifact = artifacts[i], &counter = counters[i], &layout] {
            return download_componment(context, artifact, layout.cache_dir, counter);
        }));
    }
    std::vector<LocalComponent> records;
    records.reserve(downloads.size());
    std::optional<Error> failure;
    for (auto& task : downloads) {
        auto record = task.wait();
        if (!record) {
            if (!failure) {
                log::error(log::MAIN, "Failed to download files: {}", record.error().message);
                failure = record.error();
                stop.request_stop();
            }
            continue;
        }
        records.push_back(std::move(*record));
    }
    reporter.stop();  // every download event comes before the first "Installing"
    if (failure) return fail(*failure);
    log::info(log::MAIN, "Download finished");
    return records;
}

}  // namespace

Result<> run_install(const AppInfo& info, EventSink& sink, const Settings& settings, std::stop_token stop) {
    // The run's own stop: the caller's, or a download that ended abnormally.
    std::stop_source run_stop;
    std::stop_callback forward(stop, [&run_stop] { run_stop.request_stop(); });
    RunContext context(info, settings, run_stop.get_token());

    sink.emit_state({.state = InstallState::Parsing, .role = std::nullopt, .progress = std::nullopt, .total_bytes = std::nullopt});

    auto release = obtain_release(context);
    if (!release) return std::unexpected(release.error());
    log::info(log::MAIN, "get config finish, version: {}", release->version);
    if (auto ok = check_names(info, *release); !ok) return ok;

    sink.emit_state({.state = InstallState::Downloading, .role = std::nullopt, .progress = 0.0, .total_bytes = 0});

    auto layout = context.layout();
    if (!layout) return std::unexpected(layout.error());
    if (auto made = layout->create(); !made) return made;

    const std::uint64_t total = calc_totol_download_size(*release);
    log::debug(log::MAIN, "total download size: {}", total);
    if (auto ok = check_free_space({layout->cache_dir, layout->components_dir}, total); !ok) {
        log::error(log::MAIN, "{}", ok.error().message);
        return ok;
    }

    auto records = download_all(context, *release, *layout, sink, run_stop);
    if (!records) return std::unexpected(records.error());
    if (run_stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
    // The first file that was not obtained names the failure, in one line.
    if (auto missing = std::ranges::find_if(*records, [](const LocalComponent& r) { return !r.path; });
        missing != records->end()) {
        const Error cause = missing->failure.value_or(Error(ErrorKind::network, "not downloaded"));
        return fail(cause.kind, fmt::format("Download failed: {}: {}", missing->role, cause.message));
    }

    std::vector<LocalComponent> to_install;
    std::ranges::copy_if(*records, std::back_inserter(to_install),
                         [](const LocalComponent& r) { return r.role != feed::APP_ROLE; });
    if (auto ok = install_components(to_install, layout->components_dir, sink); !ok) return ok;
    if (write_components_json(layout->registry_file, layout->components_dir, to_install))
        log::info(log::MAIN, "write components.json");

    sink.emit_state({.state = InstallState::Installing,
                     .role = std::string(feed::APP_ROLE),
                     .progress = std::nullopt,
                     .total_bytes = std::nullopt});
    return install_application(*records, info.name);
}

}  // namespace larkwell::install
