// The coalescing rules of "Downloading" events as one table of cases, run
// against each sink that applies them: the run's CoalescingSink
// (events/events_test.cpp), the silent mode's printer (silent/silent_test.cpp)
// and the window's bridge (shell/events_test.cpp).
//
// Each case emits its events into a sink whose interval is an hour, so the
// rules alone decide what comes out: `at_once` is what the emits themselves
// delivered, `at_end` what was delivered in all once the sink was destroyed,
// both as indexes into `events`, in delivery order. A sink's test turns each
// named event into what that sink delivers (the event, a JSON line, a page
// script) and compares.
// Thread: data only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "events/events.h"

namespace larkwell::events::test {

struct CoalescingCase {
    std::string name;
    std::vector<Event> events;
    std::vector<std::size_t> at_once;
    std::vector<std::size_t> at_end;
};

inline Event downloading_at(double progress) {
    return InstallStatePayload{
        .state = InstallState::Downloading, .role = std::nullopt, .progress = progress, .total_bytes = 10};
}

inline std::vector<CoalescingCase> coalescing_cases() {
    const Event parsing = InstallStatePayload{InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt};
    const Event installing =
        InstallStatePayload{.state = InstallState::Installing, .role = "x", .progress = 0.0, .total_bytes = 1};
    const Event succeeded = InstallResult{.error = false, .message = std::nullopt};
    const Event failed = InstallResult{true, "Download failed"};
    return {
        {"the first of a burst goes out at once, the latest is held back until the end",
         {downloading_at(1), downloading_at(2)},
         {0},
         {0, 1}},
        {"another event forces the held-back latest out before itself",
         {parsing, downloading_at(0), downloading_at(1), downloading_at(2), downloading_at(3), downloading_at(4),
          failed},
         {0, 1, 5, 6},
         {0, 1, 5, 6}},
        {"nothing but superseded downloads is lost and nothing is reordered",
         {downloading_at(10), downloading_at(20), downloading_at(30), installing, downloading_at(40), succeeded,
          downloading_at(50)},
         {0, 2, 3, 4, 5},
         {0, 2, 3, 4, 5, 6}},
    };
}

// The events of `c` named by `indexes`, each as `deliver` makes it.
template <typename Deliver>
auto delivered_form(const CoalescingCase& c, const std::vector<std::size_t>& indexes, Deliver deliver) {
    std::vector<decltype(deliver(c.events.front()))> out;
    for (std::size_t i : indexes) out.push_back(deliver(c.events.at(i)));
    return out;
}

}  // namespace larkwell::events::test
