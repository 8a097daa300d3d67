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

void App::emit_each(std::initializer_list<std::string_view> events, const ojson& payload, std::uint64_t line) {
    for (std::string_view event : events) {
        if (event.size() > kMaxEventName)
            throw varnel::Error("event names hold at most " + std::to_string(kMaxEventName) + " bytes");
        if (!valid_event_name(event))
            throw varnel::Error("only alphanumeric, '-', '/', ':', '_' permitted for event names: " +
                                std::string(event));
    }
    // Each frame is written by hand around the payload's own text, so a large payload is
    // serialised once for every name and never copied into a wrapper object.
    // A string (a run's output line, the most frequent payload) is escaped in runs of plain bytes;
    // the text is the same as the writer's.
    std::string body;
    if (const auto* text = payload.get_ptr<const ojson::string_t*>(); text && support::files::is_valid_utf8(*text)) {
        body.reserve(text->size() + 16);
        support::json::write_compact_string(body, *text);
    } else {
        body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::vector<Listener> targets;
    {
        std::lock_guard lock(listeners_mu_);
        targets.reserve(listeners_.size());
        for (const auto& [id, l] : listeners_) targets.push_back(l);
    }
    for (std::string_view event : events) {
        std::string text;
        text.reserve(event.size() + body.size() + 24);
        text += "{\"event\":\"";
        text += event;  // the name holds no character that needs escaping
        text += "\",\"payload\":";
        text += body;
        if (line != 0) {
            text += ",\"line\":";
            text += std::to_string(line);
        }
        text += '}';
        std::string name(event);
        for (const auto& l : targets) l(name, text);
    }
}

int App::add_listener(Listener listener) {
    std::lock_guard lock(listeners_mu_);
    int id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void App::remove_listener(int id) {
    std::lock_guard lock(listeners_mu_);
    listeners_.erase(id);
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
