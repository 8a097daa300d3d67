// The byte stream under a page's event socket. Included by bridge.cpp only (Beast stays in one
// translation unit).
//
// Reads go straight to the TCP stream. Everything written - Beast's handshake answer and control
// frames (pong, ping, close), and the session's own event frames, encoded here from any thread -
// gathers in one outbound buffer, and one write loop on the socket's thread hands all that has
// gathered to the socket at once: a burst of events costs a few system calls, not one per frame.
// Beast's writes complete as soon as their bytes are copied in, so its frames keep their place
// among the events, and once its close frame is in, no event follows it.
//
// The outbox also measures the page's pace: past the high-water mark it reports the page behind
// to support::pace (run output readers then wait), below the low-water mark it lets go again. A
// page that is behind and takes nothing for a quarter of the stall limit stops holding the
// readers (its events queue up meanwhile; it holds them again once it takes bytes), and one that
// takes nothing for the whole stall limit is reported through `on_stall`. A page that stopped
// reading thus holds the runs, and the other pages, for a moment only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/event_frame.hpp"
#include "support/pace.hpp"

namespace varnel::shell::events {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct OutboxLimits {
    std::size_t high_water = 0;          // queued bytes past which the page is behind
    std::size_t low_water = 0;           // queued bytes under which it has caught up
    std::size_t max_queued = 0;          // queued bytes past which a frame is refused
    std::chrono::milliseconds stall{0};  // behind without progress this long: on_stall (a quarter: let go)
};

class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    enum class Append { Queued, Closed, OverLimit };

    Outbox(asio::ip::tcp::socket socket, OutboxLimits limits)
        : stream_(std::move(socket)),
          limits_(limits),
          flushed_(stream_.get_executor()),
          stall_timer_(stream_.get_executor()) {
        flushed_.expires_at(std::chrono::steady_clock::time_point::max());
    }
    ~Outbox() { support::pace::release(this); }

    beast::tcp_stream& stream() { return stream_; }

    // Called on the socket's thread when the page has been behind for the stall limit without
    // taking a byte; the argument is the number of bytes queued.
    void set_on_stall(std::function<void(std::size_t)> f) { on_stall_ = std::move(f); }
    // Called (from any thread, briefly: the outbox is locked) when the page falls behind (true)
    // and when it has caught up (false); the second argument is the number of bytes queued.
    void set_on_behind(std::function<void(bool, std::size_t)> f) { on_behind_ = std::move(f); }

    // A text frame holding `payload`; safe from any thread.
    Append append_text(std::string_view payload) {
        unsigned char head[10];
        const std::size_t head_len = frame_head(head, payload.size());
        std::lock_guard lock(mu_);
        if (closed_) return Append::Closed;
        if (queued_ + head_len + payload.size() > limits_.max_queued) return Append::OverLimit;
        std::string& tail = own_tail_locked();
        tail.append(reinterpret_cast<const char*>(head), head_len);
        tail.append(payload);
        queued_ += head_len + payload.size();
        after_append_locked();
        return Append::Queued;
    }

    // Bytes made once for every page (whole frames, see encode()), queued without a copy; safe
    // from any thread.
    Append append_shared(std::shared_ptr<const std::string> bytes) {
        std::lock_guard lock(mu_);
        if (closed_) return Append::Closed;
        if (queued_ + bytes->size() > limits_.max_queued) return Append::OverLimit;
        queued_ += bytes->size();
        pending_.push_back({{}, std::move(bytes)});
        after_append_locked();
        return Append::Queued;
    }

    // Each event frame in a text frame of its own, as every page's socket sends them. The buffer
    // comes back for the next burst once every page has written it: a stream of bursts does not
    // take fresh memory (and fault its pages in) for each.
    static std::shared_ptr<const std::string> encode(std::span<const Frame> frames) {
        std::size_t total = 0;
        for (const auto& f : frames) {
            const std::size_t n = f.size();
            total += n + (n < 126 ? 2 : n <= 0xFFFF ? 4 : 10);
        }
        std::shared_ptr<std::string> out = spare_buffer();
        out->reserve(total);
        for (const auto& f : frames) {
            unsigned char head[10];
            out->append(reinterpret_cast<const char*>(head), frame_head(head, f.size()));
            f.append_to(*out);
        }
        return out;
    }

    // Beast's own bytes (an HTTP answer or one whole control frame). False when the stream has
    // failed, or when the page has left more than the limit untaken.
    template <class ConstBufferSequence>
    bool append_raw(const ConstBufferSequence& buffers) {
        std::lock_guard lock(mu_);
        if (failed_) return false;
        // A page that sends pings but takes nothing would make its pongs grow without end.
        const std::size_t n = beast::buffer_bytes(buffers);
        if (queued_ + n > limits_.max_queued) return false;
        std::string& tail = own_tail_locked();
        const std::size_t at = tail.size();
        for (auto b : beast::buffers_range_ref(buffers)) tail.append(static_cast<const char*>(b.data()), b.size());
        queued_ += n;
        // A close frame ends the events: nothing may follow it on the wire.
        if (tail.size() > at && static_cast<unsigned char>(tail[at]) == 0x88) closed_ = true;
        after_append_locked();
        return true;
    }

    // Drop what is queued and take no more: the page is gone or being dropped. Lets go of the
    // producers at once.
    void discard() {
        std::lock_guard lock(mu_);
        closed_ = true;
        drop_pending_locked();
        set_behind_locked(false, false);
    }

    // The page's session is gone: no more events, and the socket closes - at once, or with
    // `flush_first` (the answer to a refused handshake) once what is queued has been written, at
    // the latest after `limit`. Safe from any thread; later calls do nothing.
    void abandon(bool flush_first, std::chrono::steady_clock::duration limit) {
        {
            std::lock_guard lock(mu_);
            if (abandoned_) return;
            abandoned_ = closed_ = true;
            if (!flush_first) drop_pending_locked();
            set_behind_locked(false, false);
        }
        auto ex = stream_.get_executor();
        auto close = [self = shared_from_this(), flush_first, limit] {
            if (!flush_first) return self->close_socket();
            self->stall_timer_.expires_after(limit);
            self->stall_timer_.async_wait([self](beast::error_code ec) {
                if (!ec) self->close_socket();
            });
            self->async_wait_flushed([self](beast::error_code) {
                self->stall_timer_.cancel();
                self->close_socket();
            });
        };
        if (auto* io = ex.target<asio::io_context::executor_type>(); io && io->running_in_this_thread())
            close();
        else
            asio::post(ex, std::move(close));
    }

    // Call `handler(error_code)` on the socket's thread once every queued byte has been written
    // (or the stream has failed).
    template <class Handler>
    void async_wait_flushed(Handler&& handler) {
        bool now;
        {
            std::lock_guard lock(mu_);
            now = failed_ || !flushing_;
        }
        if (now) {
            asio::post(stream_.get_executor(),
                       beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
            return;
        }
        flushed_.async_wait(
            [h = std::forward<Handler>(handler)](beast::error_code) mutable { h(beast::error_code{}); });
    }

private:
    // A cleared buffer: one that came back, or a new one.
    static std::shared_ptr<std::string> spare_buffer() {
        struct Spares {
            std::mutex mu;
            std::vector<std::string*> kept;
        };
        static auto* spares = new Spares;  // never destroyed: buffers come back until the end
        // A few buffers of moderate size wait for the next burst; others are freed.
        constexpr std::size_t kKept = 8, kKeptCapacity = 1u << 20;
        std::string* s = nullptr;
        {
            std::lock_guard lock(spares->mu);
            if (!spares->kept.empty()) {
                s = spares->kept.back();
                spares->kept.pop_back();
            }
        }
        if (!s) s = new std::string;
        return std::shared_ptr<std::string>(s, [](std::string* b) {
            if (b->capacity() <= kKeptCapacity) {
                b->clear();
                std::lock_guard lock(spares->mu);
                if (spares->kept.size() < kKept) {
                    spares->kept.push_back(b);
                    return;
                }
            }
            delete b;
        });
    }

    // The head of an unmasked final text frame of `n` bytes; its length.
    static std::size_t frame_head(unsigned char (&head)[10], std::size_t n) {
        head[0] = 0x81;  // final frame, text
        if (n < 126) {
            head[1] = static_cast<unsigned char>(n);
            return 2;
        }
        if (n <= 0xFFFF) {
            head[1] = 126;
            head[2] = static_cast<unsigned char>(n >> 8);
            head[3] = static_cast<unsigned char>(n);
            return 4;
        }
        head[1] = 127;
        for (int i = 0; i < 8; ++i)
            head[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
        return 10;
    }

    std::size_t queued_locked() const { return queued_; }

    // Queued bytes: the outbox's own, or bytes shared with the other pages.
    struct Piece {
        std::string own;
        std::shared_ptr<const std::string> shared;
        std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(own); }
    };

    // The outbox's own piece at the end of what is gathered, for more bytes.
    std::string& own_tail_locked() {
        if (pending_.empty() || pending_.back().shared) pending_.emplace_back();
        return pending_.back().own;
    }

    void drop_pending_locked() {
        for (const auto& p : pending_) queued_ -= p.bytes().size();
        pending_.clear();
    }

    void after_append_locked() {
        if (!behind_ && queued_locked() > limits_.high_water) set_behind_locked(true);
        if (!flushing_) {
            flushing_ = true;
            asio::post(stream_.get_executor(), [self = shared_from_this()] { self->flush(); });
        }
    }

    // `report`: tell on_behind (not when the page is dropped or has failed).
    void set_behind_locked(bool behind, bool report = true) {
        if (behind == behind_) return;
        behind_ = behind;
        if (report && on_behind_) on_behind_(behind, queued_locked());
        if (!behind) {
            holding_ = false;
            support::pace::release(this);
            return;
        }
        progress_ = std::chrono::steady_clock::now();
        holding_ = true;
        support::pace::hold(this);
        if (!stall_armed_) {
            stall_armed_ = true;
            asio::post(stream_.get_executor(), [self = shared_from_this()] { self->arm_stall(self->grace()); });
        }
    }

    // On the socket's thread.
    void arm_stall(std::chrono::steady_clock::duration after) {
        stall_timer_.expires_after(after);
        stall_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->check_stall(); });
    }

    // Shut down first: a child process may hold a copy of the descriptor.
    void close_socket() {
        beast::error_code ec;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    std::chrono::steady_clock::duration grace() const { return limits_.stall / 4; }

    void check_stall() {
        std::size_t queued = 0;
        std::chrono::steady_clock::duration left{};
        {
            std::lock_guard lock(mu_);
            if (!behind_) {
                stall_armed_ = false;
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (holding_ && now >= progress_ + grace()) {
                // Taking nothing: the runs and the other pages go on without this one.
                holding_ = false;
                support::pace::release(this);
            }
            left = progress_ + (holding_ ? grace() : std::chrono::steady_clock::duration(limits_.stall)) - now;
            if (left <= std::chrono::steady_clock::duration::zero()) {
                stall_armed_ = false;
                queued = queued_locked();
            }
        }
        if (left > std::chrono::steady_clock::duration::zero()) return arm_stall(left);
        if (on_stall_) on_stall_(queued);
    }

    // The write loop, on the socket's thread: one write of everything gathered (as many pieces as
    // one system call takes), then the next.
    void flush() {
        std::vector<asio::const_buffer> buffers;
        {
            std::lock_guard lock(mu_);
            if (failed_) {
                flushing_ = false;
                return;
            }
            if (writing_.empty()) {
                if (pending_.empty()) {
                    flushing_ = false;
                    flushed_.cancel();
                    return;
                }
                writing_.swap(pending_);
            }
            buffers.reserve(std::min<std::size_t>(writing_.size(), kMaxPieces));
            std::size_t skip = written_;
            for (const auto& p : writing_) {
                if (buffers.size() == kMaxPieces) break;
                const std::string_view b = p.bytes().substr(skip);
                skip = 0;
                buffers.emplace_back(b.data(), b.size());
            }
        }
        stream_.socket().async_write_some(
            buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_written(ec, n); });
    }

    void on_written(beast::error_code ec, std::size_t n) {
        {
            std::lock_guard lock(mu_);
            if (ec) {
                failed_ = closed_ = true;
                flushing_ = false;
                pending_.clear();
                writing_.clear();
                written_ = 0;
                queued_ = 0;
                set_behind_locked(false, false);
                flushed_.cancel();
                return;
            }
            queued_ -= n;
            // The pieces the socket has taken go (and the shared ones with the last page to take them).
            for (std::size_t left = n; left > 0 && !writing_.empty();) {
                const std::size_t in_first = writing_.front().bytes().size() - written_;
                if (left < in_first) {
                    written_ += left;
                    break;
                }
                left -= in_first;
                written_ = 0;
                writing_.pop_front();
            }
            if (n > 0) {
                progress_ = std::chrono::steady_clock::now();
                // Reading again: its pace counts again.
                if (behind_ && !holding_) {
                    holding_ = true;
                    support::pace::hold(this);
                }
            }
            if (behind_ && queued_locked() < limits_.low_water) set_behind_locked(false);
        }
        flush();
    }

    // Pieces handed to one write (a system call takes at most this many).
    static constexpr std::size_t kMaxPieces = 64;

    beast::tcp_stream stream_;
    const OutboxLimits limits_;
    std::mutex mu_;
    std::deque<Piece> pending_;  // gathered, not yet handed to the socket
    std::deque<Piece> writing_;  // being written; only the socket's thread changes it
    std::size_t written_ = 0;    // bytes of writing_'s first piece the socket has taken
    std::size_t queued_ = 0;     // bytes in pending_ and writing_ not yet taken
    bool flushing_ = false;      // a write (or the start of one) is on its way
    bool closed_ = false;        // no more event frames: closing, dropped or failed
    bool failed_ = false;        // a write failed
    bool behind_ = false;
    bool holding_ = false;  // behind and reported to support::pace
    bool stall_armed_ = false;
    bool abandoned_ = false;
    std::chrono::steady_clock::time_point progress_{};  // last byte taken (or the moment it fell behind)
    std::function<void(std::size_t)> on_stall_;
    std::function<void(bool, std::size_t)> on_behind_;
    asio::steady_timer flushed_;      // cancelled whenever everything queued has been written
    asio::steady_timer stall_timer_;  // on the socket's thread only
};

// The next layer of the page's websocket::stream: a handle on the Outbox.
class EventStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    EventStream(asio::ip::tcp::socket socket, OutboxLimits limits)
        : outbox_(std::make_shared<Outbox>(std::move(socket), limits)) {}
    EventStream(EventStream&&) = default;
    // A write may still hold the outbox: the socket closes now (unless the session abandoned the
    // outbox already, as it chose).
    ~EventStream() {
        if (outbox_) outbox_->abandon(false, {});
    }

    executor_type get_executor() noexcept { return outbox_->stream().get_executor(); }
    beast::tcp_stream& next_layer() { return outbox_->stream(); }
    const beast::tcp_stream& next_layer() const { return outbox_->stream(); }
    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return outbox_->stream().async_read_some(buffers, std::forward<ReadToken>(token));
    }

    // Beast's writes: copied into the outbox and completed at once (on the socket's thread).
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(beast::error_code, std::size_t)>(
            [](auto handler, std::shared_ptr<Outbox> outbox, const ConstBufferSequence& b) {
                const std::size_t n = beast::buffer_bytes(b);
                const bool ok = outbox->append_raw(b);
                const beast::error_code ec = ok ? beast::error_code{} : beast::error_code(asio::error::broken_pipe);
                auto ex = outbox->stream().get_executor();
                asio::post(ex, beast::bind_front_handler(std::move(handler), ec, ok ? n : 0));
            },
            token, outbox_, buffers);
    }

    // The close handshake's end: the close frame is written before the TCP stream is shut.
    template <class TeardownHandler>
    friend void async_teardown(beast::role_type role, EventStream& s, TeardownHandler&& handler) {
        auto outbox = s.outbox_;
        outbox->async_wait_flushed(
            [role, outbox, h = std::forward<TeardownHandler>(handler)](beast::error_code) mutable {
                using beast::websocket::async_teardown;
                async_teardown(role, outbox->stream(), std::move(h));
            });
    }
    friend void teardown(beast::role_type role, EventStream& s, beast::error_code& ec) {
        using beast::websocket::teardown;
        teardown(role, s.outbox_->stream(), ec);
    }

private:
    std::shared_ptr<Outbox> outbox_;
};

}  // namespace varnel::shell::events
