// A session's history is sent from the buffers it was written in, one piece after another, or (a
// session past the size read whole) while it is written: over HTTP (on a kept-alive connection
// too, followed by the next answer) and over the page socket it reads as exactly the text the
// session gives when read whole, for long sessions converted in several parts whose lines the time
// order shuffles, and for an empty one. A client that leaves in the middle of an answer leaves the
// program serving.
#include <gtest/gtest.h>

#include <limits>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "commands/claude/session_history.hpp"
#include "common/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using varnel::json;
using varnel::testing::EventPage;
using varnel::testing::VarnelProcess;

TEST(HistoryAnswer, PiecesArriveAsTheWholeText) {
    VarnelProcess app;
    const auto claude_dir = app.home() / ".claude";
    const auto dir = claude_dir / "projects" / "-p";
    // Mostly in time order (long runs of lines stay together, in pieces larger than the socket
    // takes at once), some lines without a time (they move to the front), ties, and "\r\n".
    auto session = [](int lines, std::size_t body) {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            if (i % 500 == 7) {
                text += R"({"type":"last-prompt","i":)" + std::to_string(i) + "}\n";
                continue;
            }
            const int second = i / 10 + (i % 1000 == 3 ? 2000 : 0);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2025-01-01T%02d:%02d:%02dZ", second / 3600, second / 60 % 60,
                          second % 60);
            text += R"({"type":"user","i":)" + std::to_string(i) + R"(,"timestamp":")" + stamp +
                    R"(","message":{"content":")" + std::string(body + static_cast<std::size_t>(i % 50), 'x') +
                    R"(\n\"q\""}})" + (i % 3 ? "\n" : "\r\n");
        }
        return text;
    };
    const varnel::commands::claude::HistoryTuning shipped;
    varnel::testing::write_file(dir / "long.jsonl", session(30000, 60));
    varnel::testing::write_file(dir / "huge.jsonl", session(40000, shipped.stream_from / 40000));
    varnel::testing::write_file(dir / "empty.jsonl", "");
    varnel::commands::claude::HistoryTuning whole;
    whole.stream_from = std::numeric_limits<std::size_t>::max();
    auto want = [&](const std::string& id) {
        return varnel::commands::claude::load_session_history_answer(claude_dir, id, "-p", whole).join();
    };
    const std::string want_long = want("long"), want_huge = want("huge"), want_empty = want("empty");
    ASSERT_GT(want_long.size(), 4u << 20);
    ASSERT_TRUE(varnel::commands::claude::load_session_history_answer(claude_dir, "huge", "-p").stream());
    ASSERT_EQ(want_empty, "[]");

    auto request = [&](const std::string& id) {
        http::request<http::string_body> req{http::verb::post, "/ipc/load_session_history", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(app.port()));
        req.set("X-Varnel-Token", app.token());
        req.set(http::field::content_type, "application/json");
        req.body() = json{{"sessionId", id}, {"projectId", "-p"}}.dump();
        req.prepare_payload();
        return req;
    };
    auto connect = [&](asio::io_context& ioc) {
        asio::ip::tcp::socket sock(ioc);
        sock.open(asio::ip::tcp::v4());
        sock.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(app.port())});
        return sock;
    };

    // Three calls on one connection: each answer is whole, and the connection goes on. A small
    // receive buffer makes the bridge's writes stop in the middle of pieces.
    asio::io_context ioc;
    {
        // A client that reads the head and a little, then leaves.
        auto sock = connect(ioc);
        http::write(sock, request("huge"));
        std::vector<char> some(256 * 1024);
        asio::read(sock, asio::buffer(some));
    }
    auto sock = connect(ioc);
    beast::flat_buffer buf;
    for (const auto& [session, want] : std::vector<std::pair<std::string, std::string>>{{"long", want_long},
                                                                                        {"huge", want_huge},
                                                                                        {"empty", want_empty},
                                                                                        {"huge", want_huge},
                                                                                        {"long", want_long}}) {
        http::write(sock, request(session));
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        http::read(sock, buf, parser);
        const auto& res = parser.get();
        EXPECT_EQ(res.result_int(), 200u) << session;
        EXPECT_EQ(res[http::field::content_length], std::to_string(want.size())) << session;
        EXPECT_TRUE(res.body() == want) << session << ": " << res.body().size() << " bytes, want " << want.size();
    }

    // The page socket carries the same value.
    EventPage page(app);
    for (const auto& [id, session, want] :
         std::vector<std::tuple<int, std::string, std::string>>{{1, "long", want_long}, {2, "empty", want_empty}}) {
        page.send(json{{"op", "call"},
                       {"id", id},
                       {"cmd", "load_session_history"},
                       {"args", {{"sessionId", session}, {"projectId", "-p"}}}}
                      .dump());
        std::optional<json> reply;
        while ((reply = page.next(std::chrono::seconds(30))) && reply->value("op", "") != "reply") {
        }
        ASSERT_TRUE(reply) << session;
        EXPECT_EQ((*reply)["id"], id);
        EXPECT_EQ((*reply)["ok"], true);
        EXPECT_TRUE((*reply)["result"] == json::parse(want)) << session;
    }
}

}  // namespace
