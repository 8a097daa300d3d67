// The application handle: managed state by type, windows by label, application-wide events,
// the worker pool and the dispatch thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/event_frame.hpp"
#include "shell/window_host.hpp"
#include "support/json.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace varnel::shell {

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- managed state (one object per type) ----
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mu_);
        if (states_.emplace(std::type_index(typeid(T)), std::move(value)).second)
            state_order_.push_back(std::type_index(typeid(T)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // Release every managed object (their destructors run their clean-ups), newest first.
    void release_states();

    // ---- events ----
    // Emit to every listener of the application. Throws varnel::Error for a name with characters
    // other than alphanumerics and "-", "/", ":", "_".
    // `line`, when not 0, goes into the frame beside the payload ("line": N): the number of a run's
    // output line in the record of live runs.
    void emit(std::string_view event, const ojson& payload, std::uint64_t line = 0);
    // The same payload under several names, in order (e.g. a session's event and the plain one):
    // the payload is written once. Throws before emitting anything when a name is refused.
    void emit_each(std::initializer_list<std::string_view> events, const ojson& payload, std::uint64_t line = 0);
    // emit_each with a string payload given as its text (a run's output line): the same frames,
    // without making a JSON value of the text first. Text that is not UTF-8 has its faulty bytes
    // replaced, as the JSON writer does.
    void emit_string_each(std::initializer_list<std::string_view> events, std::string_view text,
                          std::uint64_t line = 0);
    static bool valid_event_name(std::string_view name);
    using Listener = std::function<void(const std::string& event, const std::string& frame)>;
    // `frame` is the compact text {"event":...,"payload":...} (with "line" after the payload when given).
    int add_listener(Listener listener);
    // Frames in their pieces, several at a time, in the order emitted; the views hold only for the
    // call. A page's event socket takes them this way.
    using FrameSink = std::function<void(const FrameBatch& batch)>;
    int add_frame_sink(FrameSink sink);
    // Removes a listener or a frame sink.
    void remove_listener(int id);

    // Frames emitted on the calling thread from now on wait, in order, until send_frames() on the
    // same thread hands them to the listeners together (or until they hold about a MiB, which goes
    // out at once): a run's output reader holds the frames of the lines it has at hand and sends
    // them when it is about to wait, so a burst of lines costs every page one append and one
    // wake-up of its socket, not one per line. Holding twice counts once.
    void hold_frames();
    void send_frames();

    // ---- tasks ----
    // Run on the worker pool (blocking work is fine there).
    void spawn(std::function<void()> task);
    // Run on the worker pool with at most max_per_kind() tasks of one kind running at a time;
    // the rest of that kind wait in their own queue, in order. A flood of one slow command (a
    // file search over a large tree, a usage scan) thus never takes every thread.
    void spawn_kind(std::string_view kind, std::function<void()> task);
    std::size_t max_per_kind() const { return max_per_kind_; }
    // Run on the command thread: one thread of its own (never the network thread) that runs what
    // is posted to it one after another, in the order posted.
    void post_ordered(std::function<void()> fn);
    // Run on the dispatch thread.
    void post_main(std::function<void()> fn);
    // Run on the worker pool after a delay.
    void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

    boost::asio::io_context& io();  // the dispatch thread's loop

    // ---- windows ----
    WindowHost& windows() { return *host_; }
    bool has_window_host() const { return host_ != nullptr; }
    void set_window_host(std::unique_ptr<WindowHost> host);

    // Ask the dispatch loop to end (the application exits).
    void exit();
    // At exit: waits up to `grace` for the tasks under way and queued to end; false when some
    // are still running then (a long scan or read), which the caller does not wait for.
    bool tasks_done_within(std::chrono::milliseconds grace);

private:
    mutable std::mutex state_mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::type_index> state_order_;
    struct Sink {
        int id;
        FrameSink deliver;
    };
    using Sinks = std::vector<Sink>;
    // Replaced whole on every change, so an emit takes the current set with one reference.
    std::shared_ptr<const Sinks> sinks() const;
    void deliver(std::span<const Frame> frames) const;

public:
    struct Pending;  // frames not yet delivered (app.cpp)

private:
    // Delivers the pending frames (as views in `views`) and clears them.
    void deliver(Pending& pending, std::vector<Frame>& views) const;
    // Checks the names, writes the payload once with `write(text)` and sends (or holds) the frames.
    template <class Write>
    void emit_frames(std::initializer_list<std::string_view> events, std::uint64_t line, const Write& write);
    mutable std::mutex listeners_mu_;
    std::shared_ptr<const Sinks> sinks_ = std::make_shared<const Sinks>();
    int next_listener_ = 1;
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<boost::asio::thread_pool> pool_;
    std::unique_ptr<boost::asio::thread_pool> ordered_;  // one thread: the command thread
    struct Lane {
        std::size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::mutex lanes_mu_;
    std::unordered_map<std::string, Lane> lanes_;
    std::size_t max_per_kind_ = 1;
    void run_in_lane(const std::string& kind, std::function<void()> task);
    std::unique_ptr<WindowHost> host_;
};

}  // namespace varnel::shell
