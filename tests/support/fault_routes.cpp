/*
 * Serves a file over the test HTTP server with a fault plan consulted on each request, and builds
 * the common plans. serve_with_faults numbers the requests for one path and passes each request
 * and its number to the plan; the plan returns either a whole replacement reply or options for
 * file_reply. The helpers decide from the Range header whether a request is the downloader's size
 * probe, where a piece starts and how long the body of a normal reply would be. The plans guard
 * their counters with their own mutexes because connection threads call them concurrently.
 */
#include "support/fault_routes.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/text.h"

namespace larkwell::testing {

void serve_with_faults(HttpServer& server, std::string path, std::shared_ptr<const std::string> content,
                       FaultPlan plan) {
    // The counter is shared by every call of the route handler and lives as long as the route.
    struct State {
        std::mutex mutex;
        std::size_t count = 0;
    };
    auto state = std::make_shared<State>();
    server.route(std::move(path), [content = std::move(content), plan = std::move(plan), state](const Request& r) {
        std::size_t nth = 0;
        {
            std::lock_guard lock(state->mutex);
            // Each request takes its number under the lock, so concurrent requests get distinct
            // numbers in the order they reach the lock.
            nth = state->count++;
        }
        Fault fault = plan(r, nth);
        // A whole replacement reply takes precedence; the file options are then ignored.
        if (fault.answer) return *fault.answer;
        return file_reply(r, *content, fault.options);
    });
}

Reply hang_up() {
    Reply r;
    r.delivery = Delivery::dropped();
    return r;
}

namespace {

constexpr std::string_view PROBE_RANGE = "bytes=0-0";

// The first byte of any "bytes=A-..." Range header, the probe's included.
std::optional<std::uint64_t> first_asked(const Request& request) {
    // Example: "bytes=5-9" gives 5 and "bytes=0-0" gives 0; a header that does not start with
    // "bytes=" or has no dash gives nullopt.
    auto range = request.range();
    if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
    const auto dash = range->find('-', 6);
    if (dash == std::string::npos) return std::nullopt;
    const auto first = parse_integer<std::uint64_t>(std::string_view(*range).substr(6, dash - 6));
    if (!first) return std::nullopt;
    return *first;
}

}  // namespace

bool is_probe(const Request& request) {
    const auto range = request.range();
    // A request with no Range header at all also counts as a probe.
    return !range || *range == PROBE_RANGE;
}

std::optional<std::uint64_t> range_start(const Request& request) {
    // Probes are excluded first, so "bytes=0-0" never reads as a piece starting at byte 0.
    if (is_probe(request)) return std::nullopt;
    return first_asked(request);
}

std::size_t reply_body_length(const Request& request, std::uint64_t size) {
    // The same arithmetic as file_reply(), without copying the file.
    auto first = first_asked(request);
    if (!first) return static_cast<std::size_t>(size);
    // Example for a 100-byte file: "bytes=10-19" gives 10, "bytes=10-" gives 90, "bytes=0-0" gives
    // 1, "bytes=150-" gives 0, and "bytes=10-5" falls back to the whole 100.
    if (*first >= size) return 0;
    std::uint64_t last = size - 1;
    auto range = *request.range();
    auto dash = range.find('-');
    // An open range ("bytes=10-") has nothing after the dash, so the last byte stays size - 1.
    if (dash + 1 < range.size()) {
        if (auto value = parse_integer<std::uint64_t>(std::string_view(range).substr(dash + 1)))
            last = std::min(last, *value);
    }
    return last < *first ? static_cast<std::size_t>(size) : static_cast<std::size_t>(last - *first + 1);
}

namespace faults {

FaultPlan once_per_part(std::vector<std::pair<std::uint64_t, std::uint64_t>> parts, std::uint64_t size,
                        PartFault fault) {
    struct State {
        std::mutex mutex;
        std::set<std::uint64_t> done;  // part starts already given their fault
    };
    auto state = std::make_shared<State>();
    return [parts = std::move(parts), size, fault = std::move(fault), state](const Request& r, std::size_t) {
        auto first = range_start(r);
        if (!first) return Fault::none();
        bool is_part_start = false;
        // The request's first byte is compared with the start of every part; only the part starts
        // matter, the part ends are not used.
        for (const auto& part : parts) is_part_start = is_part_start || part.first == *first;
        if (!is_part_start) return Fault::none();
        {
            std::lock_guard lock(state->mutex);
            // insert reports false for a start already seen, so only the first request for each
            // part is faulted and its retries are served normally.
            if (!state->done.insert(*first).second) return Fault::none();
        }
        // The fault gets the body length a normal reply would have, so it can, for example, break
        // the body partway through.
        return fault(r, reply_body_length(r, size));
    };
}

FaultPlan on_probe(Reply answer, std::size_t times) {
    auto count = std::make_shared<std::size_t>(0);
    auto mutex = std::make_shared<std::mutex>();
    // The counter and mutex are shared pointers, so copies of the plan share one count; with the
    // default times every probe gets the answer.
    return [answer = std::move(answer), times, count, mutex](const Request& r, std::size_t) {
        if (!is_probe(r)) return Fault::none();
        std::lock_guard lock(*mutex);
        if (*count >= times) return Fault::none();
        ++*count;
        return Fault::reply(answer);
    };
}

FaultPlan always(FileOptions options) {
    // The request and its number are ignored: every request is served with the same options.
    return [options = std::move(options)](const Request&, std::size_t) { return Fault::with(options); };
}

}  // namespace faults

}  // namespace larkwell::testing
