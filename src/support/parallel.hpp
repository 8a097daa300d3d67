// Running one job in parts side by side on short-lived threads.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace varnel::support::parallel {

// fn(0), ..., fn(n - 1), side by side: on up to n - 1 new threads and the calling one. A part whose
// thread cannot be had runs on the calling thread instead. Every part runs to its end; the first
// exception a part threw is then thrown here (an exception never leaves a worker thread, which
// would end the program).
template <class F>
void run(std::size_t n, const F& fn) {
    if (n == 0) return;
    std::mutex mu;
    std::exception_ptr failed;
    auto part = [&](std::size_t w) noexcept {
        try {
            fn(w);
        } catch (...) {
            std::lock_guard lock(mu);
            if (!failed) failed = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> here{0};
    try {
        threads.reserve(n - 1);
    } catch (...) {
    }
    for (std::size_t w = 1; w < n; ++w) {
        try {
            threads.emplace_back(part, w);
        } catch (...) {  // no thread to be had (or no room to keep it): this part runs here
            here.push_back(w);
        }
    }
    for (std::size_t w : here) part(w);
    for (auto& t : threads) t.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace varnel::support::parallel
