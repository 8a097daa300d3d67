// The real binary, started headless: start line, access checks, assets and command round trips.
#include <gtest/gtest.h>

#include "common/harness.hpp"
#include "common/shared_app.hpp"
#include "support/process.hpp"

namespace {

using varnel::json;
using varnel::testing::EventPage;

// Checks the bridge from outside, over the HTTP port and token that app_ reports. Cases about
// access build their own headers with app_->request, because there the status depends on exactly
// what is sent. Cases about commands go through app_->call and compare the reply's status and its
// parsed JSON value. The last case also opens an EventPage, since an emitted event arrives on that
// socket and not in the reply to the call. No case builds on the result of an earlier one.
class Bridge : public varnel::testing::SharedApp<Bridge> {};

TEST_F(Bridge, StartLineCarriesAnUnguessableToken) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the port open.
    EXPECT_EQ(app_->start_line().rfind("Varnel UI: http://127.0.0.1:", 0), 0u);
    EXPECT_GE(app_->token().size(), 32u);  // 128 bits as hex
    EXPECT_EQ(app_->stderr_text().find(app_->token()), std::string::npos) << "the token must never be logged";
}

TEST_F(Bridge, APortInUseEndsTheStartWithTheSystemsWords) {
    // A second instance on the first one's port.
    varnel::testing::TempDir home;
    namespace proc = varnel::support::process;
    proc::SpawnOptions opts;
    opts.argv = {VARNEL_BINARY};
    // Home and data folder point into the temporary directory, so the port is what the two
    // instances compete for.
    opts.env = proc::Env{{"HOME", home.path().string()},
                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                         {"PATH", "/usr/bin:/bin"},
                         {"VARNEL_HEADLESS", "1"},
                         {"VARNEL_PORT", std::to_string(app_->port())}};
    auto r = proc::run_capture(opts, std::chrono::seconds(30));
    EXPECT_EQ(proc::exit_code(r.status), 1);
    EXPECT_EQ(r.out, "");
    // The whole of stderr is compared, so one extra log line fails the case. Number 98 is
    // EADDRINUSE on Linux, which ties the text to that platform.
    EXPECT_EQ(r.err, "error while running application: Failed to listen on 127.0.0.1:" + std::to_string(app_->port()) +
                         ": Address already in use (os error 98)\n");
}

TEST_F(Bridge, PagesLoadWithoutTheTokenAndNoCookieEverCarriesIt) {
    // The start address is answered with the page itself; the page takes the token from it.
    auto start = app_->request("GET", "/?window=session&token=" + app_->token() + "&tab_id=7");
    EXPECT_EQ(start.status, 200);
    EXPECT_NE(start.body.find("<html"), std::string::npos);
    // Response header names are looked up in lower case here and below.
    EXPECT_EQ(start.headers.count("set-cookie"), 0u);

    auto page = app_->request("GET", "/settings");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.count("set-cookie"), 0u);
    EXPECT_NE(page.body.find("<html"), std::string::npos) << "an unknown path falls back to the index page";
    // The policy is compared as a whole string, so a change to one source in the bridge has to be
    // made here as well.
    EXPECT_EQ(page.headers["content-security-policy"],
              "default-src 'self'; img-src 'self' asset: https://asset.localhost http://asset.localhost varnel: "
              "blob: data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval'; connect-src 'self' "
              "ipc: https://ipc.localhost https://* http://*; frame-ancestors 'none'");
    EXPECT_EQ(page.headers["x-frame-options"], "DENY");
}

TEST_F(Bridge, RefusesCallersThatAreNotOurPages) {
    const std::string tok = app_->token();
    const std::string own = "127.0.0.1:" + std::to_string(app_->port());
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        int status;
    };
    // The rows that send the right token and still expect 403 show that the token alone is not
    // enough: the host, the origin and the browser's Sec-Fetch-Site header count too. The wrong
    // token is as long as the real one, so its length cannot be what gives it away. A same-origin
    // browser call is refused without an Origin header and accepted with our own.
    std::vector<Case> cases = {
        {"no token", {{"Content-Type", "application/json"}}, 403},
        {"wrong token", {{"X-Varnel-Token", std::string(tok.size(), 'a')}, {"Content-Type", "application/json"}}, 403},
        {"foreign host",
         {{"X-Varnel-Token", tok}, {"Host", "evil.example:80"}, {"Content-Type", "application/json"}},
         403},
        {"foreign origin",
         {{"X-Varnel-Token", tok}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
         403},
        {"own origin",
         {{"X-Varnel-Token", tok}, {"Origin", "http://" + own}, {"Content-Type", "application/json"}},
         200},
        {"token only in a cookie", {{"Cookie", "a=b; varnel_token=" + tok}, {"Content-Type", "application/json"}}, 403},
        {"browser call from another site",
         {{"X-Varnel-Token", tok}, {"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}},
         403},
        {"browser call without an origin",
         {{"X-Varnel-Token", tok}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/json"}},
         403},
        {"browser call from our page",
         {{"X-Varnel-Token", tok},
          {"Sec-Fetch-Site", "same-origin"},
          {"Sec-Fetch-Mode", "cors"},
          {"Origin", "http://" + own},
          {"Content-Type", "application/json"}},
         200},
    };
    // Every row posts the same command with an empty argument object. The command needs no
    // arguments, so the headers alone decide the status.
    for (auto& c : cases) {
        auto r = app_->request("POST", "/ipc/get_provider_presets", c.headers, "{}");
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    // without the token, calls are refused while the pages' files still load
    EXPECT_EQ(app_->request("POST", "/ipc/get_provider_presets", {{"Content-Type", "text/plain"}}, "{}").status, 403);
    // The refusal has to come as a plain HTTP answer: an accepted upgrade would give 101 and open
    // the event stream.
    EXPECT_EQ(app_->request("GET", "/ipc/events", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}).status, 403);
    // A wrong token in the address does not matter for a page, because page files are served
    // without one.
    EXPECT_EQ(app_->request("GET", "/?token=wrong").status, 200);
    EXPECT_EQ(app_->request("GET", "/index.html").status, 200);
}

TEST_F(Bridge, UnknownAndMalformedCommands) {
    // Names are sent percent-encoded and reported back decoded. %FF decodes to a byte that is not
    // valid UTF-8, so the reply shows the replacement character U+FFFD, whose bytes are EF BF BD.
    const std::map<std::string, std::string> decoded = {{"get_provider_presets%20", "get_provider_presets "},
                                                        {"%FF", "\xEF\xBF\xBD"},
                                                        {"plugin:%FF", "plugin:\xEF\xBF\xBD"}};
    for (std::string name :
         {"nope", "Get_provider_presets", "get_provider_presets%20", "delete_sessions", "%FF", "plugin:%FF"}) {
        auto r = app_->call(name);
        EXPECT_EQ(r.status, 400);
        // The prefix alone picks the wording: "plugin:%FF" is refused by the ACL although no such
        // command exists, while "%FF" is not found. Names must match exactly, so a capital letter
        // or a trailing space makes an unknown command.
        const bool shell_op = name.rfind("plugin:", 0) == 0;
        const std::string shown = decoded.count(name) ? decoded.at(name) : name;
        EXPECT_EQ(r.value(), json("Command " + shown + (shell_op ? " not allowed by ACL" : " not found")));
    }
    auto missing = app_->call("get_project_sessions");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.value(), json("invalid args `projectId` for command `get_project_sessions`: command "
                                    "get_project_sessions missing required key projectId"));
    // raw bytes: every keyed read fails, but a command without parameters still runs
    auto bytes = app_->request("POST", "/ipc/get_project_sessions",
                               {{"X-Varnel-Token", app_->token()}, {"Content-Type", "application/octet-stream"}}, "xx");
    // The key is not reported as missing here but as unreadable from a bytes payload, so the text
    // tells the two failures apart.
    EXPECT_EQ(bytes.value(), json("invalid args `projectId` for command `get_project_sessions`: command "
                                  "get_project_sessions expected a value for key projectId but the IPC call used a "
                                  "bytes payload"));
}

TEST_F(Bridge, SynchronousRoundTripAndShellPermissions) {
    auto r = app_->call("get_provider_presets");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.value().is_array());

    // This call names no window, while the next one passes a session window's label as its third
    // argument. The refusal names only the command, so its text does not show whether the command
    // or the window was the reason.
    auto refused = app_->call("plugin:window|set_fullscreen");
    EXPECT_EQ(refused.value(), json("Command plugin:window|set_fullscreen not allowed by ACL"));
    auto other_window = app_->call("plugin:window|set_title", json{{"value", "x"}}, "Session-window-1");
    EXPECT_EQ(other_window.value(), json("Command plugin:window|set_title not allowed by ACL"));
}

TEST_F(Bridge, EventsReachConnectedPages) {
    // Connected before the emit, so that the socket is already there when the event goes out.
    EventPage page(*app_, "main");
    // Frames with fields of the wrong type are ignored; the bridge goes on serving.
    for (const char* frame : {R"({"op":5})", R"({"op":"call","cmd":7,"id":1})", "[]", "not json"}) page.send(frame);
    // emit through the shell's own event operation, as a page would
    auto r = app_->call("plugin:event|emit", json{{"event", "demo-event"}, {"payload", {{"n", 1}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto frames = page.until("demo-event");
    // The frame that until waited for is the last one it returns, so back() is the event itself.
    EXPECT_EQ(frames.back()["payload"]["n"], 1);
}

}  // namespace
