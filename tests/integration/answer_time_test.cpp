// A command may take longer than a new connection is given to send its request: its answer, larger
// than the socket takes at once, still reaches the caller whole, given in one text or in pieces.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/harness.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TEST(AnswerTime, AnAnswerGivenAfterTheRequestTimeArrives) {
    varnel::testing::TempHome home;
    varnel::shell::App app;
    // Carries the call out of the bridge's handler, so the test thread decides when and how it is
    // answered.
    std::promise<varnel::shell::PageCall> held;
    varnel::shell::Bridge bridge(app, 0, [&held](varnel::shell::PageCall call) {
        held.set_value(std::move(call));
        return true;
    });
    // Well below the 400 ms pause further down, so both answers come after this time has run out.
    bridge.set_request_time(std::chrono::milliseconds(100));
    std::thread io([&app] {
        // Without the guard, run() would return as soon as the context had no work left.
        auto guard = asio::make_work_guard(app.io());
        app.io().run();
    });

    struct Case {
        const char* what;
        bool in_pieces;
    };
    // A valid JSON array holding one string: 16,777,216 letters and 4 bytes of brackets and
    // quotes.
    const std::string answer_text = "[\"" + std::string(16u << 20, 'a') + "\"]";
    for (const Case c : {Case{"whole", false}, Case{"in pieces", true}}) {
        SCOPED_TRACE(c.what);
        // A promise takes a value only once, so each case needs a new one, in place before its
        // request is sent.
        held = {};
        asio::io_context ioc;
        tcp::socket sock(ioc);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
        http::request<http::string_body> req{http::verb::post, "/ipc/slow_command", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(bridge.port()));
        req.set("X-Varnel-Token", bridge.token());
        req.set(http::field::content_type, "application/json");
        req.body() = "{}";
        req.prepare_payload();
        http::write(sock, req);

        auto call = held.get_future().get();
        // The command takes longer than the connection had for its request.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (c.in_pieces) {
            auto text = std::make_shared<std::string>(answer_text);
            varnel::shell::AnswerText answer(text);
            // The two views meet at byte 1000 and together cover the text, so both cases expect
            // the same body.
            answer.add(std::string_view(*text).substr(0, 1000));
            answer.add(std::string_view(*text).substr(1000));
            call.respond_text(std::move(answer));
        } else {
            call.respond(true, answer_text);
        }

        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        // Beast's default limit for a response body is 8 MiB, which would fail this read.
        parser.body_limit(64u << 20);
        beast::error_code ec;
        http::read(sock, buf, parser, ec);
        const auto& res = parser.get();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), 200);
        // Compared inside EXPECT_TRUE so that a failure prints the size that arrived, not 16 MiB
        // of text.
        EXPECT_TRUE(res.body() == answer_text) << res.body().size() << " bytes arrived";
    }

    // The work guard keeps the loop running, so exit has to come before the join.
    app.exit();
    io.join();
}

}  // namespace
