#include "shell/app.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"

namespace varnel::shell {

static constexpr std::string_view kLogTarget = "varnel::shell::app";

namespace {
// Event names hold at most this many bytes: a name carries a session id or a window label, and
// one of any length would be sent, twice, to every page.
constexpr std::size_t kMaxEventName = 512;

// Handlers block on file, SQLite and git work, so the pool is sized well above the core count.
std::size_t pool_size() {
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores * 4, 16, 64);
}
}  // namespace

App::App()
    : io_(std::make_unique<boost::asio::io_context>()),
      pool_(std::make_unique<boost::asio::thread_pool>(pool_size())),
      ordered_(std::make_unique<boost::asio::thread_pool>(1)),
      max_per_kind_(std::max<std::size_t>(2, pool_size() / 4)) {}

App::~App() {
    ordered_->join();
    release_states();
    pool_->join();
}

void App::release_states() {
    std::vector<std::shared_ptr<void>> order;
    {
        std::lock_guard lock(state_mu_);
        // Newest first, so later objects that may use earlier ones go first.
        for (auto it = state_order_.rbegin(); it != state_order_.rend(); ++it) {
            auto f = states_.find(*it);
            if (f != states_.end()) order.push_back(std::move(f->second));
        }
        states_.clear();
        state_order_.clear();
    }
    order.clear();  // destructors run here, outside the lock
}

bool App::valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxEventName) return false;
    // ASCII letters, digits and the four marks need no look-up of character properties.
    bool ascii = true;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
    }
    if (ascii) return true;
    // Letters and digits of any script, and "-", "/", ":", "_".
    const auto* b = reinterpret_cast<const uint8_t*>(name.data());
    int32_t i = 0, n = static_cast<int32_t>(name.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(b, i, n, c);
        if (c < 0) return false;
        if (c == '-' || c == '/' || c == ':' || c == '_') continue;
        bool alnum = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                     u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER;
        if (!alnum) return false;
    }
    return true;
}

void App::emit(std::string_view event, const ojson& payload, std::uint64_t line) {
    emit_each({event}, payload, line);
}

// Frames emitted on one thread and not yet delivered: their texts, one after another, and each
// frame as places in them. The payload of an emit is written once, for all of its names.
struct App::Pending {
    struct Place {
        std::size_t event, event_size, payload, payload_size;
        std::uint64_t line;
    };
    std::string text;
    std::vector<Place> frames;

    bool empty() const { return frames.empty(); }
    void clear() {
        frames.clear();
        text.clear();
        // A burst of large payloads leaves no large buffer behind.
        constexpr std::size_t kKept = 4u << 20;
        if (text.capacity() > kKept) std::string().swap(text);
    }
};

namespace {

struct ThreadFrames {
    App* holding = nullptr;  // the App whose frames wait on this thread
    int delivering = 0;      // listeners are being called on this thread
    App::Pending held;       // the held frames
    App::Pending scratch;    // one emit's frames, delivered at once
    std::vector<Frame> views;
};
thread_local ThreadFrames t_frames;

// Held frames past this many bytes go out without waiting for send_frames().
constexpr std::size_t kHeldBytes = 1u << 20;

}  // namespace

std::shared_ptr<const App::Sinks> App::sinks() const {
    std::lock_guard lock(listeners_mu_);
    return sinks_;
}

void App::deliver(std::span<const Frame> frames) const {
    if (frames.empty()) return;
    const auto targets = sinks();
    ++t_frames.delivering;
    struct Done {
        ~Done() { --t_frames.delivering; }
    } done;
    const FrameBatch batch{frames, nullptr};
    for (const auto& s : *targets) s.deliver(batch);
}

namespace {

// Throws for a refused name. The last two names accepted on this thread pass at once: a run sends
// every line under the same two names.
void check_name(std::string_view name) {
    thread_local std::string last[2];
    thread_local unsigned next = 0;
    if (name == last[0] || name == last[1]) return;
    if (name.size() > kMaxEventName)
        throw varnel::Error("event names hold at most " + std::to_string(kMaxEventName) + " bytes");
    if (!App::valid_event_name(name))
        throw varnel::Error("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name));
    last[next++ & 1].assign(name);
}

}  // namespace

template <class Write>
void App::emit_frames(std::initializer_list<std::string_view> events, std::uint64_t line, const Write& write) {
    for (std::string_view event : events) check_name(event);
    ThreadFrames& t = t_frames;
    // A listener that emits in turn gets frames of its own, delivered at once.
    Pending own;
    const bool nested = t.delivering > 0;
    const bool held = !nested && t.holding == this;
    Pending& p = nested ? own : held ? t.held : t.scratch;

    // The payload's text once for every name.
    const std::size_t at = p.text.size();
    write(p.text);
    const std::size_t payload_size = p.text.size() - at;
    for (std::string_view event : events) {
        p.frames.push_back({p.text.size(), event.size(), at, payload_size, line});
        p.text.append(event);  // the name holds no character that needs escaping
    }
    if (held && p.text.size() < kHeldBytes) return;

    std::vector<Frame> own_views;
    deliver(p, nested ? own_views : t.views);
}

void App::deliver(Pending& pending, std::vector<Frame>& views) const {
    views.clear();
    for (const auto& f : pending.frames)
        views.push_back({std::string_view(pending.text).substr(f.event, f.event_size),
                         std::string_view(pending.text).substr(f.payload, f.payload_size), f.line});
    struct Clear {
        Pending& p;
        ~Clear() { p.clear(); }
    } clear{pending};
    deliver(views);
}

void App::emit_each(std::initializer_list<std::string_view> events, const ojson& payload, std::uint64_t line) {
    if (const auto* text = payload.get_ptr<const ojson::string_t*>()) return emit_string_each(events, *text, line);
    emit_frames(events, line, [&](std::string& out) {
        out += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

void App::emit_string_each(std::initializer_list<std::string_view> events, std::string_view text, std::uint64_t line) {
    emit_frames(events, line, [&](std::string& out) {
        // Escaped in runs of plain bytes; the text is the same as the writer's.
        if (support::files::is_valid_utf8(text))
            support::json::write_compact_string(out, text);
        else
            out += ojson(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

void App::hold_frames() {
    ThreadFrames& t = t_frames;
    if (t.holding == this || t.delivering > 0) return;
    if (t.holding) t.holding->send_frames();  // one App's frames wait on a thread at a time
    t.holding = this;
}

void App::send_frames() {
    ThreadFrames& t = t_frames;
    if (t.holding != this) return;
    t.holding = nullptr;
    if (!t.held.empty()) deliver(t.held, t.views);
}

int App::add_frame_sink(FrameSink sink) {
    std::lock_guard lock(listeners_mu_);
    const int id = next_listener_++;
    auto next = std::make_shared<Sinks>(*sinks_);
    next->push_back({id, std::move(sink)});
    sinks_ = std::move(next);
    return id;
}

int App::add_listener(Listener listener) {
    return add_frame_sink([l = std::move(listener)](const FrameBatch& batch) {
        for (const auto& f : batch.frames) l(std::string(f.event), f.text());
    });
}

void App::remove_listener(int id) {
    std::lock_guard lock(listeners_mu_);
    auto next = std::make_shared<Sinks>(*sinks_);
    std::erase_if(*next, [id](const Sink& s) { return s.id == id; });
    sinks_ = std::move(next);
}

void App::spawn(std::function<void()> task) {
    boost::asio::post(*pool_, [t = std::move(task)] {
        try {
            t();
        } catch (const std::exception& e) {
            LOG_ERROR("task failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("task failed");
        }
    });
}

void App::spawn_kind(std::string_view kind, std::function<void()> task) {
    std::string key(kind);
    {
        std::lock_guard lock(lanes_mu_);
        Lane& lane = lanes_[key];
        if (lane.running >= max_per_kind_) {
            lane.waiting.push_back(std::move(task));
            return;
        }
        ++lane.running;
    }
    run_in_lane(key, std::move(task));
}

void App::run_in_lane(const std::string& kind, std::function<void()> task) {
    spawn([this, kind, t = std::move(task)] {
        struct Next {
            App* app;
            const std::string& kind;
            // Start the next waiting task of the kind, or give the slot back (and the lane's
            // memory with it once nothing of the kind runs).
            ~Next() {
                std::function<void()> next;
                {
                    std::lock_guard lock(app->lanes_mu_);
                    auto it = app->lanes_.find(kind);
                    if (it == app->lanes_.end()) return;
                    if (it->second.waiting.empty()) {
                        if (--it->second.running == 0) app->lanes_.erase(it);
                        return;
                    }
                    next = std::move(it->second.waiting.front());
                    it->second.waiting.pop_front();
                }
                app->run_in_lane(kind, std::move(next));
            }
        } next{this, kind};
        t();
    });
}

void App::post_ordered(std::function<void()> fn) {
    boost::asio::post(*ordered_, [f = std::move(fn)] {
        try {
            f();
        } catch (const std::exception& e) {
            LOG_ERROR("command thread task failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("command thread task failed");
        }
    });
}

void App::post_main(std::function<void()> fn) {
    boost::asio::post(*io_, std::move(fn));
}

void App::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(*io_, delay);
    timer->async_wait([this, timer, f = std::move(fn)](const boost::system::error_code& ec) mutable {
        if (!ec) spawn(std::move(f));
    });
}

boost::asio::io_context& App::io() {
    return *io_;
}

void App::set_window_host(std::unique_ptr<WindowHost> host) {
    host_ = std::move(host);
}

void App::exit() {
    io_->stop();
}

bool App::tasks_done_within(std::chrono::milliseconds grace) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    // The joins run on a thread of their own so that the wait can end first; joining again in
    // the destructor returns at once once they are over.
    std::thread([this, done] {
        ordered_->join();
        pool_->join();
        done->set_value();
    }).detach();
    return ended.wait_for(grace) == std::future_status::ready;
}

}  // namespace varnel::shell
