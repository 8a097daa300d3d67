#include "support/pace.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace varnel::support::pace {

namespace {

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<const void*> behind;  // a handful of pages at most
    std::atomic<bool> any{false};     // lets the common case (nobody behind) skip the lock
};

// Never destroyed: reader threads may still ask while the program ends.
State& state() {
    static State* s = new State;
    return *s;
}

}  // namespace

void hold(const void* consumer) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (std::find(s.behind.begin(), s.behind.end(), consumer) == s.behind.end()) s.behind.push_back(consumer);
    s.any.store(true, std::memory_order_release);
}

void release(const void* consumer) {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto it = std::find(s.behind.begin(), s.behind.end(), consumer);
    if (it == s.behind.end()) return;
    s.behind.erase(it);
    if (s.behind.empty()) {
        s.any.store(false, std::memory_order_release);
        s.cv.notify_all();
    }
}

bool behind() {
    return state().any.load(std::memory_order_acquire);
}

void wait_for_room(const std::function<bool()>& give_up, std::chrono::milliseconds recheck) {
    State& s = state();
    if (!s.any.load(std::memory_order_acquire)) return;
    std::unique_lock lock(s.mu);
    // give_up is asked under the lock, so a wake() that follows the cause it reports is never lost.
    while (!s.behind.empty() && !(give_up && give_up())) s.cv.wait_for(lock, recheck);
}

void wake() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
}

}  // namespace varnel::support::pace
