// Boost.Beast stays in this one translation unit: it is slow to compile.
#include "shell/bridge.hpp"

#include <openssl/crypto.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/assets.hpp"
#include "shell/event_stream.hpp"
#include "shell/permissions.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::shell {

static constexpr std::string_view kLogTarget = "varnel::shell::bridge";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A connection that has not sent a complete request within this time is closed: it holds a
// descriptor and a buffer, and the pages reopen theirs at once when they need one.
constexpr auto kRequestTime = std::chrono::seconds(10);
// A connection that has carried a call with our token is one of the pages' own: it may wait
// this long for its next request.
constexpr auto kPageIdleTime = std::chrono::minutes(2);
// An answer the client has not taken within this time is dropped with its connection. The time
// starts with the answer: a command may take as long as it needs.
constexpr auto kAnswerTime = std::chrono::minutes(2);
// Events not yet taken by a page. Past the first mark the page is behind: run output waits
// (the runs' children block on their pipes) until it is back under the second. Events from
// elsewhere are still queued, up to the third; past that the page is not reading, and its
// socket is closed.
constexpr std::size_t kBehindBytes = 4u * 1024u * 1024u;
constexpr std::size_t kCaughtUpBytes = 2u * 1024u * 1024u;
constexpr std::size_t kMaxQueuedBytes = 64u * 1024u * 1024u;
// How long the accept loop rests when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

bool equal_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
    std::map<std::string, std::string> out;
    auto decode = [](std::string_view s) {
        std::string r;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+')
                r += ' ';
            else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                     std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else
                r += s[i];
        }
        return r;
    };
    std::size_t start = 0;
    while (start < q.size()) {
        auto amp = q.find('&', start);
        std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto eq = part.find('=');
        if (!part.empty()) {
            if (eq == std::string_view::npos)
                out.emplace(decode(part), "");
            else
                out.emplace(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// The first offered subprotocol (of a comma-separated list) that `pick` accepts; empty when none.
template <class Pick>
std::string_view find_protocol(std::string_view protocols, Pick pick) {
    std::size_t start = 0;
    while (start < protocols.size()) {
        auto comma = protocols.find(',', start);
        std::string_view part =
            protocols.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (pick(part)) return part;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

// The token a browser page offers as the subprotocol "varnel-token.<token>" of its event socket.
std::string_view offered_token(std::string_view protocols) {
    constexpr std::string_view kPrefix = "varnel-token.";
    auto part = find_protocol(protocols, [&](std::string_view p) { return p.substr(0, kPrefix.size()) == kPrefix; });
    return part.empty() ? part : part.substr(kPrefix.size());
}

bool offers_protocol(std::string_view protocols, std::string_view name) {
    return !find_protocol(protocols, [&](std::string_view p) { return p == name; }).empty();
}

bool accepts(std::string_view accept_encoding, std::string_view coding) {
    std::size_t start = 0;
    while (start < accept_encoding.size()) {
        auto comma = accept_encoding.find(',', start);
        std::string_view part =
            accept_encoding.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto semi = part.find(';');
        std::string_view name = part.substr(0, semi);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (name == coding) {
            // "q=0" refuses the coding
            if (semi != std::string_view::npos) {
                auto q = part.substr(semi + 1);
                while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
                if (q == "q=0" || q == "q=0.0" || q == "q=0.00" || q == "q=0.000") return false;
            }
            return true;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

// The JSON text of an answer. A name or message may hold bytes that are not UTF-8 (a
// percent-decoded command name, a system error): they are replaced instead of failing the write.
std::string to_text(const json& v) {
    return support::json::compact(v);
}

class WsSession;

// The id of a call frame the reader refused (a key named twice, a lone surrogate escape): read
// again leniently - duplicates allowed, lone surrogate escapes taken as U+FFFD - only to learn
// which call to answer. nullopt when the text is no call even so.
std::optional<json> frame_id(std::string_view text) {
    std::string fixed;
    fixed.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Escapes of surrogates (paired or not) become the replacement character's: an id holds
        // none that matters.
        if (text[i] == '\\' && i + 5 < text.size() && (text[i + 1] == 'u') &&
            (text[i + 2] == 'd' || text[i + 2] == 'D') &&
            std::string_view("89abAB").find(text[i + 3]) != std::string_view::npos) {
            fixed += "\\uFFFD";
            i += 5;
            continue;
        }
        fixed += text[i];
        // Keep other escapes whole, so an escaped backslash is not read as the start of one.
        if (text[i] == '\\' && i + 1 < text.size()) fixed += text[++i];
    }
    try {
        json msg = support::json::parse(fixed, /*reject_duplicates=*/false);
        if (msg.is_object() && msg.value("op", json()) == "call" && msg.contains("id")) return msg["id"];
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
    App& app;
    CommandSink sink;
    tcp::acceptor acceptor;
    std::string token;
    std::uint16_t port = 0;
    std::mutex pages_mu;
    std::map<std::string, std::vector<std::weak_ptr<WsSession>>> pages;
    std::function<void(const std::string&)> on_page_connected;
    std::function<void(const std::string&)> on_page_closed;
    bool stopped = false;
    bool accept_resting = false;  // out of descriptors; said once until accepting works again
    std::chrono::milliseconds stall_limit = kDefaultEventStall;
    std::chrono::milliseconds request_time = kRequestTime;

    Impl(App& a, CommandSink s) : app(a), sink(std::move(s)), acceptor(a.io()) {}

    bool host_ok(std::string_view host_header) const {
        return host_header == "127.0.0.1:" + std::to_string(port) || host_header == "localhost:" + std::to_string(port);
    }
    bool origin_ok(std::string_view origin) const {
        return origin == "http://127.0.0.1:" + std::to_string(port) ||
               origin == "http://localhost:" + std::to_string(port);
    }

    void accept();
    void add_page(const std::string& label, const std::shared_ptr<WsSession>& s);
    void remove_page(const std::string& label, const WsSession* s);
    bool send_to_label(const std::string& label, const std::string& frame);
    void handle_shell_call(const std::string& label, const std::string& cmd, const json& args,
                           std::function<void(bool, std::string)> respond);
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket socket, std::shared_ptr<Bridge::Impl> bridge, std::string label)
        : ws_(std::move(socket),
              events::OutboxLimits{kBehindBytes, kCaughtUpBytes, kMaxQueuedBytes, bridge->stall_limit}),
          outbox_(ws_.next_layer().outbox()),
          bridge_(std::move(bridge)),
          label_(std::move(label)) {}

    ~WsSession() {
        if (listener_) bridge_->app.remove_listener(listener_);
        // A refused handshake still gets its answer before the socket closes.
        outbox_->abandon(!opened_, kRequestTime);
    }

    void run(http::request<http::string_body> req) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxBodyBytes);
        // The answer names one subprotocol the client offered: standard clients (browsers, Node's
        // WebSocket) refuse any other answer, and no answer at all once they offered some. Ours,
        // "varnel", when offered (our pages offer it beside their token); else the token's own,
        // which only goes back to the client that sent it.
        const std::string_view offered = req[http::field::sec_websocket_protocol];
        std::string answer;
        if (offers_protocol(offered, "varnel"))
            answer = "varnel";
        else if (!offered_token(offered).empty())
            answer = "varnel-token." + std::string(offered_token(offered));
        if (!answer.empty())
            ws_.set_option(websocket::stream_base::decorator(
                [answer](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, answer); }));
        std::weak_ptr<WsSession> weak = shared_from_this();
        outbox_->set_on_stall([weak](std::size_t queued) {
            auto self = weak.lock();
            if (!self || !self->open_) return;
            LOG_WARN("closing the event socket of page {}: {} bytes of events not taken for {} s", self->label_, queued,
                     std::chrono::duration_cast<std::chrono::seconds>(self->bridge_->stall_limit).count());
            self->drop();
        });
        outbox_->set_on_behind([label = label_](bool behind, std::size_t queued) {
            if (behind)
                LOG_DEBUG("page {} is behind with its events ({} bytes queued): run output waits", label, queued);
            else
                LOG_DEBUG("page {} has caught up with its events ({} bytes queued)", label, queued);
        });
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->on_open();
        });
    }

    // Queue a text frame; safe from any thread. Frames go out in the order they were queued, as
    // many as have gathered in one write.
    void post(std::string_view frame) {
        if (outbox_->append_text(frame) == events::Outbox::Append::OverLimit) over_limit();
    }

    void close() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            if (!self->open_) return;
            self->open_ = false;
            self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        });
    }

    const std::string& label() const { return label_; }

private:
    void over_limit() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            if (!self->open_) return;
            // A page that does not read its events would make the queue grow without end.
            LOG_WARN("closing the event socket of page {}: {} bytes of events not taken", self->label_,
                     kMaxQueuedBytes);
            self->drop();
        });
    }

    void on_open() {
        open_ = opened_ = true;
        std::weak_ptr<WsSession> weak = shared_from_this();
        // Straight into the page's queue, which outlives the session and takes no more once the
        // session is gone; only a page over the limit needs the session itself.
        listener_ = bridge_->app.add_frame_sink([weak, outbox = outbox_](const FrameBatch& batch) {
            // The frames' bytes are made once, for every page.
            if (!batch.wire) batch.wire = events::Outbox::encode(batch.frames);
            if (outbox->append_shared(batch.wire) != events::Outbox::Append::OverLimit) return;
            if (auto s = weak.lock()) s->over_limit();
        });
        bridge_->add_page(label_, shared_from_this());
        read();
    }

    void read() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                // After a closing handshake the socket is already shut. Any other failure (a pong
                // refused because the page left too much untaken, a broken connection) closes it
                // here: a write the page never takes would otherwise keep it open, and a page still
                // sending would wait on it for ever.
                if (ec == websocket::error::closed)
                    self->finish();
                else
                    self->drop();
                return;
            }
            std::string text = beast::buffers_to_string(self->in_.data());
            self->in_.consume(self->in_.size());
            self->on_message(text);
            self->read();
        });
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        open_ = false;
        // Whatever waits for this page to take its events goes on at once.
        outbox_->discard();
        if (listener_) {
            bridge_->app.remove_listener(listener_);
            listener_ = 0;
        }
        bridge_->remove_page(label_, this);
    }

    // Close the socket of a page that does not take its events, without a closing handshake
    // (it would not read that either).
    void drop() {
        finish();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void on_message(const std::string& text) {
        std::weak_ptr<WsSession> weak = shared_from_this();
        auto responder = [weak](json id) {
            return [weak, id = std::move(id)](bool ok, std::string body) {
                auto self = weak.lock();
                if (!self) return;
                json reply = {{"op", "reply"}, {"id", id}, {"ok", ok}};
                json value = support::json::try_parse(body);
                reply[ok ? "result" : "error"] = value.is_discarded() ? json(body) : std::move(value);
                self->post(to_text(reply));
            };
        };
        json msg;
        try {
            // The same reader as every other way in: nesting and duplicate keys are refused.
            msg = support::json::parse(text, /*reject_duplicates=*/true);
        } catch (const std::exception& e) {
            // A frame the reader refuses is still answered, so its caller settles: with its id
            // when that can be made out, else with a null id.
            LOG_DEBUG("frame of page {} refused: {}", label_, e.what());
            responder(frame_id(text).value_or(json(nullptr)))(false,
                                                              to_text(json(std::string("invalid frame: ") + e.what())));
            return;
        }
        // Fields of the wrong type make the frame ignored (or the name unknown), never a fault.
        if (!msg.is_object() || msg["op"] != "call") return;
        auto id = msg.contains("id") ? msg["id"] : json(nullptr);
        std::string cmd = msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
        json args = msg.contains("args") ? std::move(msg["args"]) : json::object();
        auto respond = responder(id);
        if (is_shell_operation(cmd)) {
            bridge_->handle_shell_call(label_, cmd, args, respond);
        } else {
            PageCall call{cmd, to_text(args), false, label_, respond};
            std::string name = call.name;
            if (!bridge_->sink(std::move(call))) respond(false, to_text(json("Command " + name + " not found")));
        }
    }

    websocket::stream<events::EventStream> ws_;
    std::shared_ptr<events::Outbox> outbox_;
    std::shared_ptr<Bridge::Impl> bridge_;
    std::string label_;
    beast::flat_buffer in_;
    int listener_ = 0;
    bool open_ = false;      // only on the socket's thread
    bool opened_ = false;    // the handshake succeeded
    bool finished_ = false;  // only on the socket's thread
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<Bridge::Impl> bridge)
        : stream_(std::move(socket)), bridge_(std::move(bridge)) {}

    void run() { read(); }

private:
    using Response = http::response<http::string_body>;

    void read() {
        parser_.emplace();
        parser_->body_limit(kMaxBodyBytes);
        stream_.expires_after(page_connection_ ? std::chrono::milliseconds(kPageIdleTime) : bridge_->request_time);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == http::error::body_limit) return self->too_large();
            if (ec) {
                self->close();
                return;
            }
            // The time for the request is over; the answer gets its own when it is written.
            self->stream_.expires_never();
            self->handle(self->parser_->release());
        });
    }

    // A body over the limit is refused before it is read; the connection then closes.
    void too_large() {
        const auto& head = parser_->get();
        Response res{http::status::payload_too_large, head.version()};
        res.set(http::field::server, "Varnel");
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        res.body() = to_text(json("request body larger than " + std::to_string(kMaxBodyBytes) + " bytes"));
        res.prepare_payload();
        auto sp = std::make_shared<Response>(std::move(res));
        http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code, std::size_t) {
            self->close();
            self->drain();
        });
    }

    // After refusing a request whose body is still arriving, read and drop what the client sends
    // until it closes (or the request time runs out), so it sees the answer instead of a reset.
    void drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(64 * 1024),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return;
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    Response make(http::status status, const http::request<http::string_body>& req) {
        Response res{status, req.version()};
        res.set(http::field::server, "Varnel");
        res.keep_alive(req.keep_alive());
        res.set("X-Content-Type-Options", "nosniff");
        // No other page may frame ours (the HTML's own policy says the same, among its other rules).
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy", "frame-ancestors 'none'");
        return res;
    }

    void send(Response res) {
        res.prepare_payload();
        auto sp = std::make_shared<Response>(std::move(res));
        stream_.expires_after(kAnswerTime);
        http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
            if (ec || !sp->keep_alive()) {
                self->close();
                return;
            }
            self->read();
        });
    }

    // A successful answer given in pieces: the head, then the pieces from the buffers they lie in,
    // gathered into as few system calls as the socket takes them in.
    struct PiecesOut {
        http::response<http::empty_body> head;
        AnswerText text;
        std::size_t next = 0, offset = 0;  // the first piece not yet sent whole, and how much of it was
        std::vector<asio::const_buffer> batch;
        std::vector<std::string> chunks;  // of an answer made while it is sent, being written
    };

    void send_text(unsigned version, bool keep, AnswerText text) {
        auto out = std::make_shared<PiecesOut>();
        out->head = {http::status::ok, version};
        out->head.set(http::field::server, "Varnel");
        out->head.set(http::field::content_type, "application/json");
        out->head.set(http::field::cache_control, "no-store");
        out->head.keep_alive(keep);
        out->head.content_length(text.size());
        out->text = std::move(text);
        stream_.expires_after(kAnswerTime);
        http::async_write(stream_, out->head,
                          [self = shared_from_this(), out](beast::error_code ec, std::size_t) mutable {
                              if (ec) return self->end_pieces(std::move(out), false);
                              if (out->text.stream()) return self->write_chunks(std::move(out));
                              self->write_pieces(std::move(out));
                          });
    }

    // An answer made while it is sent: the chunks that are ready go out in one gathered write;
    // when none is, the writer's thread calls back once one is. Nothing here waits.
    void write_chunks(std::shared_ptr<PiecesOut> out) {
        AnswerStream& stream = *out->text.stream();
        stream.give_back(out->chunks);
        std::weak_ptr<HttpSession> weak = shared_from_this();
        const auto took = stream.take(out->chunks, [weak, out] {
            if (auto self = weak.lock())
                asio::post(self->stream_.get_executor(), [self, out]() mutable { self->write_chunks(std::move(out)); });
        });
        if (took == AnswerStream::Take::Wait) return;
        if (took == AnswerStream::Take::End) return end_pieces(std::move(out), true);
        if (took == AnswerStream::Take::Failed) {
            // The length is promised: the client learns of the failure by the connection closing.
            LOG_WARN("answer dropped after its head was sent: {}", stream.failure());
            return end_pieces(std::move(out), false);
        }
        out->batch.clear();
        for (const auto& c : out->chunks) out->batch.emplace_back(c.data(), c.size());
        auto& batch = out->batch;
        asio::async_write(stream_, batch,
                          [self = shared_from_this(), out = std::move(out)](beast::error_code ec, std::size_t) mutable {
                              if (ec) return self->end_pieces(std::move(out), false);
                              self->write_chunks(std::move(out));
                          });
    }

    void write_pieces(std::shared_ptr<PiecesOut> out) {
        constexpr std::size_t kPiecesPerWrite = 64;  // the most the socket layer passes to one call
        const auto& pieces = out->text.pieces();
        if (out->next == pieces.size()) return end_pieces(std::move(out), true);
        out->batch.clear();
        std::size_t skip = out->offset;
        for (std::size_t i = out->next; i < pieces.size() && out->batch.size() < kPiecesPerWrite; ++i, skip = 0)
            out->batch.emplace_back(pieces[i].data() + skip, pieces[i].size() - skip);
        auto& batch = out->batch;
        stream_.async_write_some(
            batch, [self = shared_from_this(), out = std::move(out)](beast::error_code ec, std::size_t n) mutable {
                if (ec) return self->end_pieces(std::move(out), false);
                const auto& pieces = out->text.pieces();
                while (n > 0) {
                    const std::size_t left = pieces[out->next].size() - out->offset;
                    if (n < left) {
                        out->offset += n;
                        break;
                    }
                    n -= left;
                    ++out->next;
                    out->offset = 0;
                }
                self->write_pieces(std::move(out));
            });
    }

    // The answer is sent (or the connection failed): a large answer's buffers are handed back on
    // a worker, not on this thread; the connection then reads the next request or closes.
    void end_pieces(std::shared_ptr<PiecesOut> out, bool sent) {
        const bool keep = sent && out->head.keep_alive();
        if (out->text.size() >= (1u << 20) || out->text.stream()) bridge_->app.spawn([done = std::move(out)] {});
        if (!keep) return close();
        read();
    }

    void refuse(const http::request<http::string_body>& req) {
        auto res = make(http::status::forbidden, req);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Forbidden";
        send(std::move(res));
    }

    void handle(http::request<http::string_body> req) {
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query =
            target.find('?') == std::string_view::npos ? std::string_view{} : target.substr(target.find('?') + 1);
        // Only our own pages: the bridge's own host (named once), and no foreign origin (one
        // Origin at most).
        if (req.count(http::field::host) != 1 || !bridge_->host_ok(req[http::field::host])) return refuse(req);
        const auto origins = req.count(http::field::origin);
        if (origins > 1) return refuse(req);
        if (origins == 1 && !bridge_->origin_ok(req[http::field::origin])) return refuse(req);

        auto q = parse_query(query);
        const bool ipc = path.substr(0, 5) == "/ipc/";
        if (!ipc) {
            // The pages' files hold no secret: they load without the token (a start address
            // carrying it is served as it stands; the page takes the token from there).
            if (req.method() != http::verb::get && req.method() != http::verb::head) {
                auto res = make(http::status::method_not_allowed, req);
                res.set(http::field::allow, "GET, HEAD");
                return send(std::move(res));
            }
            return serve_asset(req, path);
        }

        // Every call and the event socket carry the launch token: the X-Varnel-Token header,
        // or (a browser socket cannot set headers) the subprotocol "varnel-token.<token>".
        bool authed = equal_secret(req["X-Varnel-Token"], bridge_->token);
        if (!authed && path == "/ipc/events")
            authed = equal_secret(offered_token(req[http::field::sec_websocket_protocol]), bridge_->token);
        if (!authed) return refuse(req);

        // A browser tells where a request comes from (Sec-Fetch-Site): a call it sends must come
        // from our own page, with our origin. Scripts send no Sec-Fetch-Site; Node's own fetch and
        // WebSocket send Sec-Fetch-Mode without an Origin, and are served on the token alone.
        std::string_view site = req["Sec-Fetch-Site"];
        if (!site.empty() && (site != "same-origin" || origins == 0)) return refuse(req);
        page_connection_ = true;

        if (path == "/ipc/events") {
            if (!websocket::is_upgrade(req)) return refuse(req);
            std::string label = q.count("label") ? q["label"] : "main";
            auto ws = std::make_shared<WsSession>(stream_.release_socket(), bridge_, label);
            ws->run(std::move(req));
            return;
        }
        if (req.method() != http::verb::post) {
            auto res = make(http::status::method_not_allowed, req);
            res.set(http::field::allow, "POST");
            return send(std::move(res));
        }
        invoke(std::move(req), std::string(path.substr(5)));
    }

    void invoke(http::request<http::string_body> req, std::string name) {
        // the name arrives percent-encoded in the path
        {
            std::string decoded;
            for (std::size_t i = 0; i < name.size(); ++i) {
                if (name[i] == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
                    decoded += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else
                    decoded += name[i];
            }
            name = std::move(decoded);
        }
        std::string label = req["X-Varnel-Window"].empty() ? "main" : std::string(req["X-Varnel-Window"]);
        std::string_view ctype = req[http::field::content_type];
        bool is_json = ctype.substr(0, 16) == "application/json";
        auto version = req.version();
        bool keep = req.keep_alive();
        auto self = shared_from_this();
        auto respond = [self, version, keep](bool ok, std::string body) {
            asio::post(self->stream_.get_executor(), [self, version, keep, ok, b = std::move(body)]() mutable {
                Response res{ok ? http::status::ok : http::status::bad_request, version};
                res.set(http::field::server, "Varnel");
                res.set(http::field::content_type, "application/json");
                res.set(http::field::cache_control, "no-store");
                res.keep_alive(keep);
                res.body() = std::move(b);
                self->send(std::move(res));
            });
        };
        auto respond_text = [self, version, keep](AnswerText text) {
            asio::post(self->stream_.get_executor(), [self, version, keep, t = std::move(text)]() mutable {
                self->send_text(version, keep, std::move(t));
            });
        };
        if (is_shell_operation(name)) {
            json args = json::object();
            if (is_json && !req.body().empty()) {
                try {
                    args = support::json::parse(req.body());
                } catch (const std::exception& e) {
                    return respond(false, to_text(json(std::string("invalid JSON body: ") + e.what())));
                }
            }
            bridge_->handle_shell_call(label, name, args, respond);
            return;
        }
        // The body is read on the command's own thread, never here.
        PageCall call{name, std::move(req.body()), !is_json, label, respond, respond_text};
        if (!bridge_->sink(std::move(call))) respond(false, to_text(json("Command " + name + " not found")));
    }

    void serve_asset(const http::request<http::string_body>& req, std::string_view path) {
        const Asset* a = resolve_asset(path);
        if (!a) {
            auto res = make(http::status::not_found, req);
            return send(std::move(res));
        }
        auto res = make(http::status::ok, req);
        res.set(http::field::content_type, a->content_type);
        res.set(http::field::vary, "Accept-Encoding");
        bool html = a->content_type.substr(0, 9) == "text/html";
        if (html) {
            res.set("Content-Security-Policy", content_security_policy());
            res.set(http::field::cache_control, "no-cache");
        } else if (a->path.substr(0, 8) == "/assets/") {
            res.set(http::field::cache_control, "public, max-age=31536000, immutable");
        }
        std::string_view ae = req[http::field::accept_encoding];
        if (accepts(ae, "br")) {
            res.set(http::field::content_encoding, "br");
            res.body().assign(a->brotli);
        } else if (accepts(ae, "gzip")) {
            res.set(http::field::content_encoding, "gzip");
            res.body().assign(a->gzip);
        } else {
            res.body() = decompress(*a);
        }
        if (req.method() == http::verb::head) {
            auto size = res.body().size();
            res.body().clear();
            res.content_length(size);
            auto sp = std::make_shared<Response>(std::move(res));
            stream_.expires_after(kAnswerTime);
            http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
                if (ec || !sp->keep_alive()) return self->close();
                self->read();
            });
            return;
        }
        send(std::move(res));
    }

    beast::tcp_stream stream_;
    bool page_connection_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Bridge::Impl> bridge_;
};

}  // namespace

void Bridge::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopped) return;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
            // Out of descriptors: accepting again at once would fail at once, for ever. Rest a
            // moment; connections that send no request are closed meanwhile and free theirs.
            if (!self->accept_resting) LOG_WARN("cannot accept connections: {}; retrying shortly", ec.message());
            self->accept_resting = true;
            auto timer = std::make_shared<asio::steady_timer>(self->acceptor.get_executor(), kAcceptBackoff);
            timer->async_wait([self, timer](beast::error_code) {
                if (!self->stopped) self->accept();
            });
            return;
        }
        if (!ec && self->accept_resting) {
            self->accept_resting = false;
            LOG_INFO("accepting connections again");
        }
        if (!ec) {
            beast::error_code opt;
            socket.set_option(tcp::no_delay(true), opt);
            std::make_shared<HttpSession>(std::move(socket), self)->run();
        }
        self->accept();
    });
}

void Bridge::Impl::add_page(const std::string& label, const std::shared_ptr<WsSession>& s) {
    {
        std::lock_guard g(pages_mu);
        pages[label].push_back(s);
    }
    LOG_DEBUG("page connected: {}", label);
    if (on_page_connected) on_page_connected(label);
}

void Bridge::Impl::remove_page(const std::string& label, const WsSession* s) {
    bool last = false;
    {
        std::lock_guard g(pages_mu);
        auto it = pages.find(label);
        if (it == pages.end()) return;
        auto& v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [s](const std::weak_ptr<WsSession>& w) {
                                   auto p = w.lock();
                                   return !p || p.get() == s;
                               }),
                v.end());
        if (v.empty()) {
            pages.erase(it);
            last = true;
        }
    }
    LOG_DEBUG("page disconnected: {}", label);
    if (last && on_page_closed) on_page_closed(label);
}

bool Bridge::Impl::send_to_label(const std::string& label, const std::string& frame) {
    std::vector<std::shared_ptr<WsSession>> targets;
    {
        std::lock_guard g(pages_mu);
        auto it = pages.find(label);
        if (it == pages.end()) return false;
        for (auto& w : it->second)
            if (auto p = w.lock()) targets.push_back(p);
    }
    for (auto& t : targets) t->post(frame);
    return !targets.empty();
}

void Bridge::Impl::handle_shell_call(const std::string& label, const std::string& cmd, const json& args,
                                     std::function<void(bool, std::string)> respond) {
    auto check = check_permission(cmd, label, "", true);
    if (!check.allowed) return respond(false, to_text(json("Command " + cmd + " not allowed by ACL")));
    auto ok = [&](const json& v) { respond(true, to_text(v)); };
    try {
        std::string target = args.is_object() && args.contains("label") && args["label"].is_string()
                                 ? args["label"].get<std::string>()
                                 : label;
        if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") return ok(nullptr);
        if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
            std::string event = args.value("event", "");
            app.emit(event, ojson(args.contains("payload") ? args["payload"] : json(nullptr)));
            return ok(nullptr);
        }
        // Window operations need the window host; an application without one (tests that run the
        // bridge in-process) answers the event calls above only.
        if (!app.has_window_host()) return respond(false, to_text(json("No window host for " + cmd)));
        WindowHost& w = app.windows();
        if (cmd == "plugin:window|set_title") {
            w.set_title(target, args.value("value", args.value("title", "")));
            return ok(nullptr);
        }
        if (cmd == "plugin:window|title") return ok(w.title(target));
        if (cmd == "plugin:window|close") {
            w.close(target);
            return ok(nullptr);
        }
        if (cmd == "plugin:window|show") {
            w.show(target);
            return ok(nullptr);
        }
        if (cmd == "plugin:window|set_focus") {
            w.focus(target);
            return ok(nullptr);
        }
        if (cmd == "plugin:window|get_all_windows") return ok(w.labels());
        if (cmd == "plugin:window|is_visible") return ok(w.exists(target));
        if (cmd == "plugin:app|name") return ok("Varnel");
        if (cmd == "plugin:app|version") return ok(VARNEL_VERSION);
        if (cmd == "plugin:app|identifier") return ok("tolvern.app");
        if (cmd == "plugin:opener|open") {
            std::string url = args.value("path", args.value("url", ""));
            if (!opener_accepts(url)) return respond(false, to_text(json("Not allowed to open url " + url)));
            return respond(false, to_text(json("opening addresses is handled by the page in this shell")));
        }
        respond(false, to_text(json(cmd + " is not available in this window shell")));
    } catch (const std::exception& e) {
        respond(false, to_text(json(e.what())));
    }
}

namespace {

// Windows are the pages connected over the event socket; opening one asks the main page to open
// its address as a new browser window.
class HeadlessHost : public WindowHost {
public:
    explicit HeadlessHost(std::shared_ptr<Bridge::Impl> bridge) : bridge_(std::move(bridge)) {
        windows_["main"] = Record{"Varnel", true};
        bridge_->on_page_connected = [this](const std::string& label) {
            std::lock_guard g(mu_);
            windows_.try_emplace(label, Record{""}).first->second.connected = true;
        };
        bridge_->on_page_closed = [this](const std::string& label) {
            if (label == "main") return;
            std::lock_guard g(mu_);
            windows_.erase(label);
        };
    }
    ~HeadlessHost() override {
        bridge_->on_page_connected = nullptr;
        bridge_->on_page_closed = nullptr;
    }

    void create(const WindowOptions& o) override {
        {
            std::lock_guard g(mu_);
            if (windows_.count(o.label)) throw varnel::Error("a window with label `" + o.label + "` already exists");
            windows_[o.label] = Record{o.title};
        }
        json op = {{"op", "window"},   {"action", "open"}, {"label", o.label},  {"url", o.url},
                   {"title", o.title}, {"width", o.width}, {"height", o.height}};
        bridge_->send_to_label("main", op.dump());
        // A browser may refuse to open the window (a blocked pop-up): a record whose page never
        // connects is dropped, so the label can be created again.
        bridge_->app.run_after(kConnectGrace, [this, label = o.label] {
            std::lock_guard g(mu_);
            auto it = windows_.find(label);
            if (it != windows_.end() && !it->second.connected) windows_.erase(it);
        });
    }
    bool exists(const std::string& label) override {
        std::lock_guard g(mu_);
        return windows_.count(label) > 0;
    }
    std::vector<std::string> labels() override {
        std::lock_guard g(mu_);
        std::vector<std::string> out;
        for (const auto& [k, v] : windows_) out.push_back(k);
        return out;
    }
    void close(const std::string& label) override {
        if (!exists(label)) throw varnel::Error("window not found: " + label);
        if (on_close_requested) on_close_requested(label);
        if (label != "main") {
            std::lock_guard g(mu_);
            windows_.erase(label);
        }
        bridge_->send_to_label(label, json{{"op", "window"}, {"action", "close"}}.dump());
    }
    void show(const std::string& label) override {
        if (!exists(label)) throw varnel::Error("window not found: " + label);
        bridge_->send_to_label(label, json{{"op", "window"}, {"action", "show"}}.dump());
    }
    void focus(const std::string& label) override {
        if (!exists(label)) throw varnel::Error("window not found: " + label);
        bridge_->send_to_label(label, json{{"op", "window"}, {"action", "focus"}}.dump());
    }
    void set_title(const std::string& label, const std::string& title) override {
        std::lock_guard g(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) throw varnel::Error("window not found: " + label);
        it->second.title = title;
    }
    std::string title(const std::string& label) override {
        std::lock_guard g(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) throw varnel::Error("window not found: " + label);
        return it->second.title;
    }

private:
    struct Record {
        std::string title;
        bool connected = false;
    };
    static constexpr std::chrono::seconds kConnectGrace{15};
    std::shared_ptr<Bridge::Impl> bridge_;
    std::mutex mu_;
    std::map<std::string, Record> windows_;
};

}  // namespace

Bridge::Bridge(App& app, std::uint16_t port, CommandSink sink) : impl_(std::make_shared<Impl>(app, std::move(sink))) {
    impl_->token = support::crypto::random_hex(16);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    // A port that is taken (another instance on VARNEL_PORT) is said in the system's words.
    boost::system::error_code ec;
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw varnel::Error("Failed to listen on 127.0.0.1:" + std::to_string(port) + ": " +
                            support::files::os_error(ec.value()));
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
}

Bridge::~Bridge() {
    stop();
}

std::uint16_t Bridge::port() const {
    return impl_->port;
}
const std::string& Bridge::token() const {
    return impl_->token;
}
std::string Bridge::origin() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string Bridge::start_url() const {
    return origin() + "/?token=" + impl_->token;
}

std::unique_ptr<WindowHost> Bridge::make_headless_host() {
    return std::make_unique<HeadlessHost>(impl_);
}

bool Bridge::send_to_label(const std::string& label, const std::string& frame) {
    return impl_->send_to_label(label, frame);
}

void Bridge::set_event_stall_limit(std::chrono::milliseconds limit) {
    impl_->stall_limit = limit;
}
void Bridge::set_request_time(std::chrono::milliseconds limit) {
    impl_->request_time = limit;
}

void Bridge::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace varnel::shell
