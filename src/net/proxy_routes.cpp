// The system proxy answers of one process: lookups on worker threads with a
// time limit, their cache and their log lines, and the bounded fetch of an
// auto-configuration script.
//
// The state lives for the whole process and is never destroyed: a worker
// that overran its limit may still return into it while the process ends.
#include "net/proxy_routes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/percent_decode.h"
#include "core/read_file.h"
#include "net/curl_proxy.h"
#include "net/http_client.h"
#include "net/url.h"

namespace larkwell::net::detail {
namespace {

using Routes = std::vector<std::string>;

// Shared by every lookup and script fetch. The two caches hold shared futures, so callers asking
// for the same key wait on one result rather than starting their own. Entries are removed only by
// set_system_proxy_lookup_for_testing.
struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_future<Routes>> answers;               // by "scheme://host[:port]"
    std::map<std::string, std::shared_future<Result<std::string>>> scripts;  // by script URL
    std::set<std::string> logged;                                            // host and routes already logged
    SystemProxyLookup lookup;                                                // empty: the system's own
    std::chrono::milliseconds limit{LOOKUP_LIMIT};
    // The waiter adds one when it abandons a job, and the worker takes it back when that job
    // finally ends. While it is above zero, ask_system starts no new worker.
    std::atomic<int> overrunning{0};  // lookups past their limit, still running
};

State& state() {
    // A function-local static is initialised once, on first use, even when several threads call
    // this at the same time.
    static State* const instance = new State;  // never destroyed, see above
    return *instance;
}

// One lookup handed to a worker thread.
struct Job {
    // Waiter and worker each hold a shared_ptr to the job, so it lives until whichever of them
    // finishes last.
    std::promise<sys::SystemProxyAnswer> answer;
    std::mutex mutex;
    // `done` and `abandoned` are read and written only under `mutex`. That way exactly one side
    // decides whether this job counted as overrunning: the waiter sets `abandoned` only if `done`
    // is still false, and the worker subtracts only if `abandoned` is already set.
    bool done = false;
    bool abandoned = false;  // the waiter gave up on it
};

// Masks passwords and writes an empty route as DIRECT. For example, a proxy route followed by ""
// gives "<masked proxy>, DIRECT".
std::string describe(const Routes& routes) {
    std::string text;
    for (const auto& route : routes) {
        if (!text.empty()) text += ", ";
        text += route.empty() ? "DIRECT" : mask_proxy_password(route);
    }
    return text;
}

// "10 seconds", or "300 ms" for a limit of less than whole seconds.
std::string describe(std::chrono::milliseconds limit) {
    // For example, 10000 ms gives "10 seconds", 300 ms gives "300 ms" and 1500 ms gives "1500 ms".
    if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

// True for an empty list too (all_of over nothing). look_up never passes an empty list, though.
bool direct_only(const Routes& routes) {
    return std::ranges::all_of(routes, [](const std::string& r) { return r.empty(); });
}

// Asks the system on a worker thread; gives up after the limit.
sys::SystemProxyAnswer ask_system(const std::string& target) {
    State& s = state();
    SystemProxyLookup lookup;
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(s.mutex);
        // An empty test function falls back to the system resolver. Both values are copied under
        // the lock, so a concurrent test reset cannot change them mid-lookup.
        lookup = s.lookup ? s.lookup : SystemProxyLookup(&sys::system_proxies_for_url);
        limit = s.limit;
    }
    // While an abandoned lookup is still running, this host goes direct at once with a warning,
    // and no further thread is started.
    if (s.overrunning.load() > 0) return {.routes = {}, .warnings = {"an earlier lookup has not answered yet"}};
    auto job = std::make_shared<Job>();
    auto future = job->answer.get_future();
    // The detached worker owns copies of the lookup and the target, because the waiter may return
    // and drop its own copies before the worker ends.
    std::thread([job, lookup = std::move(lookup), target] {
        sys::SystemProxyAnswer answer;
        try {
            // Passing fetch_proxy_script means any script the resolver fetches goes through the
            // process-wide script cache.
            answer = lookup(target, &fetch_proxy_script);
        } catch (const std::exception& e) {
            // A throwing resolver gives an answer with no routes, which look_up turns into a
            // direct route with a warning.
            answer = {.routes = {}, .warnings = {std::string("the lookup failed: ") + e.what()}};
        }
        {
            std::lock_guard lock(job->mutex);
            job->done = true;
            if (job->abandoned) state().overrunning.fetch_sub(1);
        }
        // The value is set after `done` and outside the job's lock. When no one is waiting any
        // more, the result is simply dropped with the job.
        job->answer.set_value(std::move(answer));
    }).detach();
    // After a timeout the lock is taken and `done` checked again, because the worker may have
    // finished in between. Such a finished job is not abandoned; it falls through to future.get.
    if (future.wait_for(limit) == std::future_status::timeout) {
        std::lock_guard lock(job->mutex);
        if (!job->done) {
            job->abandoned = true;
            s.overrunning.fetch_add(1);
            return {.routes = {}, .warnings = {"no answer within " + describe(limit)}};
        }
    }
    // This can block briefly: the worker sets `done` just before set_value.
    return future.get();
}

Routes look_up(const Url& url) {
    const std::string host = url.hostname();
    // Only the origin plus "/" is asked about, so the answer depends only on scheme, host and
    // port, the same things the cache key uses.
    sys::SystemProxyAnswer answer = ask_system(url.origin() + "/");
    Routes routes;
    // Drops repeats and keeps the first-seen order. For example, {A, "", A} becomes {A, ""}.
    for (auto& route : answer.routes)
        if (std::ranges::find(routes, route) == routes.end()) routes.push_back(std::move(route));
    // A lookup with no routes, including a failed or timed-out one, becomes one direct route, so
    // the list is never empty.
    if (routes.empty()) routes.emplace_back(sys::DIRECT_ROUTE);
    const bool direct = direct_only(routes);
    // The warnings are logged on every call. Only the info lines below go through the
    // once-per-answer set.
    for (const auto& why : answer.warnings) {
        if (direct)
            log::warn(log::MAIN, "system proxy settings not used for {}: {}; going direct", host, why);
        else
            log::warn(log::MAIN, "system proxy settings for {}: {}", host, why);
    }
    const std::string shown = describe(routes);
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        // The key is host, newline and the route text. The same host with the same routes under
        // another scheme or port is not logged again; a different answer for that host is.
        if (!s.logged.insert(host + "\n" + shown).second) return routes;
    }
    // Direct routes are logged as info only when the system has settings in effect and gave no
    // warning. A direct result caused by a warning was already warned about above.
    if (!direct)
        log::info(log::MAIN, "use system proxy: {} for {}", shown, host);
    else if (answer.configured && answer.warnings.empty())
        log::info(log::MAIN, "the system proxy settings say direct for {}", host);
    return routes;
}

Result<std::string> fetch_script_now(const std::string& script_url) {
    auto url = Url::parse(script_url);
    if (!url) return fail(ErrorKind::refused_input, "not a URL: " + url.error().message);
    if (url->scheme() == "file") {
        // The URL's path is percent-decoded into a filesystem path. For example,
        // "/etc/my%20proxy.pac" becomes "/etc/my proxy.pac".
        const std::filesystem::path path(percent_decode(url->pathname()));
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            return fail(ErrorKind::disk, "not a readable file: " + path.string());
        return read_file(path, SCRIPT_MAX_BYTES);
    }
    if (url->scheme() != "http" && url->scheme() != "https")
        return fail(ErrorKind::refused_input, "the scheme " + url->scheme() + ": is not http, https or file");
    // Uses a client that never consults proxies, so fetching the script cannot start another
    // system proxy lookup.
    auto client = HttpClient::without_proxies();
    if (!client) return std::unexpected(client.error());
    // with_timeout limits the connect and each piece, but not the total time, so the chunk reader
    // checks an overall deadline. That check runs only when a piece arrives.
    const auto deadline = std::chrono::steady_clock::now() + SCRIPT_LIMIT;
    std::string body;
    const StreamOutcome outcome =
        client->with_timeout(SCRIPT_LIMIT.count())
            .stream_get(
                url->href(), {}, [](const Response& r) { return r.status / 100 == 2; },
                [&](std::string_view chunk) -> Result<> {
                    // The size is checked before appending, so the body never exceeds
                    // SCRIPT_MAX_BYTES. With 1048000 bytes held, a further 1000-byte piece fails,
                    // because 1049000 > 1048576.
                    if (body.size() + chunk.size() > SCRIPT_MAX_BYTES)
                        return fail(ErrorKind::refused_input, fmt::format("larger than {} bytes", SCRIPT_MAX_BYTES));
                    if (std::chrono::steady_clock::now() > deadline)
                        return fail(ErrorKind::network,
                                    fmt::format("not received within {} seconds", SCRIPT_LIMIT.count()));
                    body.append(chunk);
                    return {};
                });
    if (outcome.error) return std::unexpected(*outcome.error);
    // This covers an outcome with neither a response nor an error.
    if (!outcome.response) return fail(ErrorKind::network, "no response");
    if (outcome.response->status / 100 != 2)
        return fail(ErrorKind::server_status, fmt::format("the server answered {}", outcome.response->status));
    return body;
}

}  // namespace

// A variable that is set but empty counts as unset.
bool proxy_variable_set() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

std::vector<std::string> system_routes_for(const Url& url) {
    State& s = state();
    const std::string key = url.scheme() + "://" + url.host();
    std::promise<Routes> promise;
    std::shared_future<Routes> shared;
    bool owner = false;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.answers.find(key); it != s.answers.end()) {
            shared = it->second;
        } else {
            // The first caller publishes the future under the lock and becomes the owner. Later
            // callers for the key find it and block in get() outside the lock.
            shared = promise.get_future().share();
            s.answers.emplace(key, shared);
            owner = true;
        }
    }
    // The owner runs the lookup outside the state lock, so a slow lookup for one host does not
    // hold up other keys.
    if (owner) promise.set_value(look_up(url));
    return shared.get();
}

Result<std::string> fetch_proxy_script(const std::string& script_url) {
    State& s = state();
    std::promise<Result<std::string>> promise;
    std::shared_future<Result<std::string>> shared;
    bool owner = false;
    {
        std::lock_guard lock(s.mutex);
        // Uses the same owner-and-waiters scheme as system_routes_for, keyed by the exact script
        // URL. A failed fetch is cached like a successful one and is not tried again.
        if (auto it = s.scripts.find(script_url); it != s.scripts.end()) {
            shared = it->second;
        } else {
            shared = promise.get_future().share();
            s.scripts.emplace(script_url, shared);
            owner = true;
        }
    }
    if (owner) promise.set_value(fetch_script_now(script_url));
    return shared.get();
}

void log_route_unreachable(const Url& url, const std::string& route, const std::string& why, const std::string& next) {
    // An empty next route is shown as DIRECT, and both proxy routes have their passwords masked.
    log::info(log::MAIN, "system proxy {} for {} cannot be reached ({}); trying {}", mask_proxy_password(route),
              url.hostname(), why, next.empty() ? "DIRECT" : mask_proxy_password(next));
}

void set_system_proxy_lookup_for_testing(SystemProxyLookup lookup, std::chrono::milliseconds limit) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.lookup = std::move(lookup);
    s.limit = limit;
    // Clearing the caches makes the next calls ask the new resolver. Futures already held by
    // waiting callers stay valid. The overrunning count is not reset.
    s.answers.clear();
    s.scripts.clear();
    s.logged.clear();
}

}  // namespace larkwell::net::detail
