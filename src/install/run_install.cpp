#include "install/run_install.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/channel.h"
#include "core/log.h"
#include "core/task.h"
#include "feed/feed_location.h"
#include "feed/feed_parser.h"
#include "install/app_install.h"
#include "install/component_download.h"
#include "install/components.h"
#include "install/path_safety.h"
#include "net/http_client.h"
#include "system/platform.h"

namespace larkwell::install {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PROGRESS_CHANNEL_CAPACITY = 100;

// Lets the progress task emit only while the run lives: a task that outlives
// the run (after an abnormal end of a download) must not touch a sink that
// its owner may already have destroyed.
class SinkGate {
public:
    explicit SinkGate(EventSink& sink) : sink_(&sink) {}
    void emit_state(const InstallStatePayload& payload) {
        std::lock_guard lock(mutex_);
        if (sink_) sink_->emit_state(payload);
    }
    void close() {
        std::lock_guard lock(mutex_);
        sink_ = nullptr;
    }

private:
    std::mutex mutex_;
    EventSink* sink_;
};

class CloseOnExit {
public:
    explicit CloseOnExit(std::shared_ptr<SinkGate> gate) : gate_(std::move(gate)) {}
    ~CloseOnExit() { gate_->close(); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    std::shared_ptr<SinkGate> gate_;
};

Task<void> start_progress_task(std::shared_ptr<SinkGate> gate, Receiver<download::Progress> receiver,
                               std::uint64_t total) {
    return spawn([gate = std::move(gate), receiver = std::move(receiver), total]() mutable {
        std::map<std::string, std::uint64_t> table;
        while (auto message = receiver.recv()) {
            table[message->first] = message->second;
            std::uint64_t sum = 0;
            for (const auto& [role, bytes] : table) sum += bytes;
            const double progress =
                static_cast<double>(std::min(sum, total)) / static_cast<double>(total) * 100.0;
            gate->emit_state({.state = InstallState::Downloading,
                              .role = std::nullopt,
                              .progress = progress,
                              .total_bytes = total});
        }
    });
}

Result<fs::path> ensure_dir(const fs::path& path) { return sys::make_dir_exist(path); }

// Each folder must hold the whole release (the archives, then what they unpack to).
Result<> check_free_space(const std::vector<fs::path>& folders, std::uint64_t needed) {
    for (const auto& folder : folders) {
        std::error_code ec;
        const auto space = fs::space(folder, ec);
        if (ec) continue;  // unknown: let the writes decide
        if (space.available < needed) {
            return fail(fmt::format("Not enough free space in {}: {} bytes needed, {} bytes free",
                                    log::quoted(folder.string()), needed, space.available));
        }
    }
    return {};
}

Result<feed::Config> obtain_feed(const AppInfo& info, const Settings& settings, std::string& config_url) {
    Result<feed::Config> config;
    if (feed::is_online_feed(info.feedUrl)) {
        config_url = feed::config_server_url(settings, info.business, info.product, info.brand);
        auto client = net::create_http_client(settings.feed_timeout_secs);
        if (!client) return std::unexpected(client.error());
        config = feed::parse_yml(*client, info.feedUrl, config_url, settings);
    } else {
        config_url.clear();
        log::info(log::MAIN, "offline mode, use local yml {}", info.feedUrl);
        config = feed::parse_yml_from_file(info.feedUrl);
    }
    if (!config) {
        log::error(log::MAIN, "Failed to parse yml: {}", config.error().message);
        return fail("Failed to parse yml");
    }
    return config;
}

// Roles, the product name and the application id all become file names.
Result<> check_names(const AppInfo& info, const feed::Config& config) {
    for (const auto& component : config.componments) {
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

}  // namespace

Result<> run_install(const AppInfo& info, EventSink& sink, const Settings& settings) {
    sink.emit_state({.state = InstallState::Parsing, .role = std::nullopt, .progress = std::nullopt, .total_bytes = std::nullopt});

    std::string config_url;
    auto config = obtain_feed(info, settings, config_url);
    if (!config) return std::unexpected(config.error());
    log::info(log::MAIN, "get config finish, version: {}", config->version);
    if (config->componments.empty()) return fail("Failed to parse yml");
    if (auto ok = check_names(info, *config); !ok) return ok;

    sink.emit_state({.state = InstallState::Downloading, .role = std::nullopt, .progress = 0.0, .total_bytes = 0});

    auto data_dir = sys::get_appdata_dir(info.name);
    if (!data_dir) return std::unexpected(data_dir.error());
    if (auto made = ensure_dir(*data_dir); !made) return std::unexpected(made.error());
    const fs::path components_dir = *data_dir / info.appId;
    if (auto made = ensure_dir(components_dir); !made) return std::unexpected(made.error());
    const fs::path cache_dir = *data_dir / "installer-cache";
    if (auto made = ensure_dir(cache_dir); !made) return std::unexpected(made.error());

    const std::uint64_t total = calc_totol_download_size(*config);
    log::debug(log::MAIN, "total download size: {}", total);
    if (auto ok = check_free_space({cache_dir, components_dir}, total); !ok) {
        log::error(log::MAIN, "{}", ok.error().message);
        return ok;
    }

    auto gate = std::make_shared<SinkGate>(sink);
    CloseOnExit close_gate(gate);
    auto [sender, receiver] = make_channel<download::Progress>(PROGRESS_CHANNEL_CAPACITY);
    Task<void> progress_task = start_progress_task(gate, std::move(receiver), total);

    // Copies for the tasks: a task may outlive the run after an abnormal end.
    auto shared_settings = std::make_shared<const Settings>(settings);
    std::vector<Task<LocalComponent>> downloads;
    downloads.reserve(config->componments.size());
    for (const auto& component : config->componments) {
        downloads.push_back(spawn([component, cache_dir, config_url, progress = sender, shared_settings] {
            return download_componment(component, cache_dir, config_url, progress, *shared_settings);
        }));
    }
    std::vector<LocalComponent> records;
    records.reserve(downloads.size());
    for (auto& task : downloads) {
        auto record = task.wait();
        if (!record) {
            log::error(log::MAIN, "Failed to download files: {}", record.error().message);
            return std::unexpected(record.error());
        }
        records.push_back(std::move(*record));
    }
    log::info(log::MAIN, "Download finished");
    // Every download has ended and dropped its sender: once ours is gone the
    // progress task drains the queue and ends, so all its events come first.
    sender.reset();
    (void)progress_task.wait();

    if (std::ranges::any_of(records, [](const LocalComponent& r) { return !r.path; }))
        return fail("Download failed");

    std::vector<LocalComponent> to_install;
    std::ranges::copy_if(records, std::back_inserter(to_install),
                         [](const LocalComponent& r) { return r.role != "installer"; });
    if (auto ok = install_components(to_install, components_dir, sink); !ok) return ok;
    if (write_components_json(*data_dir / REGISTRY_FILE_NAME, components_dir, to_install))
        log::info(log::MAIN, "write components.json");

    sink.emit_state({.state = InstallState::Installing,
                     .role = std::string("installer"),
                     .progress = std::nullopt,
                     .total_bytes = std::nullopt});
    return install_application(records, info.name);
}

}  // namespace larkwell::install
