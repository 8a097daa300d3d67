// Holding producers back while a consumer of their output is behind.
//
// A consumer that has fallen behind (a page whose event queue has passed its high-water mark) is
// reported with hold() until it has caught up or has gone away (release()). Threads that may be
// held - the run engine's output readers, between two lines - call wait_for_room(); no other
// thread ever waits here, so the network thread and the threads answering calls go on regardless.
// A held reader stops reading, its child blocks on a full pipe, and memory stays flat.
#pragma once

#include <chrono>
#include <functional>

namespace varnel::support::pace {

// `consumer` is behind; reporting it twice counts once.
void hold(const void* consumer);
// `consumer` has caught up or is gone; a consumer not held is ignored.
void release(const void* consumer);
// True while some consumer is behind.
bool behind();

// Returns at once while no consumer is behind. Otherwise waits until none is, or until
// `give_up()` returns true. give_up is asked again after every wake() and at least every
// `recheck` (for causes nobody wakes the waiter for, e.g. a child killed by a signal).
void wait_for_room(const std::function<bool()>& give_up,
                   std::chrono::milliseconds recheck = std::chrono::milliseconds(100));
// Make waiters ask their give_up again now.
void wake();

}  // namespace varnel::support::pace
