// Work that the process must not exit in the middle of, although it may be
// asked to stop: a swap of installed entries from its first rename to its
// last clean-up, a repair of an unfinished one. A kill there is repaired by
// the next run, but a quitting window has no reason to cause one.
//
//   { Uninterruptible swap; ... renames ... }   // marks the stretch
//   wait_until_interruptible(limit);           // the quit path: waits for its end
//
// wait_until_interruptible(limit): true at once when no such stretch is open,
// else waits until the last one closed, at most `limit`; false when one is
// still open then.
// Thread: any; the marks are counted process-wide (atomic).
#pragma once

#include <chrono>

namespace larkwell {

class Uninterruptible {
public:
    Uninterruptible();
    ~Uninterruptible();
    Uninterruptible(const Uninterruptible&) = delete;
    Uninterruptible& operator=(const Uninterruptible&) = delete;
};

bool wait_until_interruptible(std::chrono::milliseconds limit);

}  // namespace larkwell
