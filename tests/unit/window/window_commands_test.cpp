// Session-window and relay commands against a recording window host.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "command_fixture.hpp"
#include "commands/window/window.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace {

using varnel::json;
using varnel::ojson;
namespace win = varnel::commands::window;
namespace shell = varnel::shell;

// Keeps windows by label and records every request; failures can be injected per operation.
class RecordingHost : public shell::WindowHost {
public:
    // Holds the windows that currently exist. Tests also write to it directly to set up a window
    // without a create request, which keeps such setup out of the log.
    std::map<std::string, shell::WindowOptions> open;
    std::vector<std::string> log;
    std::set<std::string> fail;  // "create", "focus", "close"

    // The request is logged before a failure can be thrown, so a refused create still shows in the
    // log, while the window is stored only when nothing threw. Throwing on a duplicate label makes
    // a command that skips its existence check fail visibly.
    void create(const shell::WindowOptions& o) override {
        log.push_back("create " + o.label);
        if (fail.count("create")) throw varnel::Error("no more windows");
        if (open.count(o.label)) throw varnel::Error("label in use");
        open[o.label] = o;
    }
    // Queries such as this one and labels() are not logged, so tests can compare the whole log
    // with just the actions a command took.
    bool exists(const std::string& label) override { return open.count(label) > 0; }
    std::vector<std::string> labels() override {
        std::vector<std::string> v;
        for (auto& [k, _] : open) v.push_back(k);
        return v;
    }
    // The injected failure comes before the erase, so a window that refuses to close stays open.
    void close(const std::string& label) override {
        log.push_back("close " + label);
        if (fail.count("close")) throw varnel::Error("window refused");
        open.erase(label);
    }
    void show(const std::string& label) override { log.push_back("show " + label); }
    // Does not check that the label is open; an unknown window has to be rejected by the command
    // before it gets here.
    void focus(const std::string& label) override {
        log.push_back("focus " + label);
        if (fail.count("focus")) throw varnel::Error("cannot focus");
    }
    void set_title(const std::string&, const std::string&) override {}
    std::string title(const std::string& label) override { return open.at(label).title; }
};

// Gives the inherited app a recording host, so commands started through run() act on a map and a
// log that the test can inspect.
class WindowCommands : public varnel::testing::CommandFixture {
protected:
    WindowCommands() {
        auto h = std::make_unique<RecordingHost>();
        // The raw pointer is taken before the move, which leaves h empty. The application owns the
        // host from then on, so this pointer is usable only while the application keeps that host.
        host = h.get();
        host->open["main"] = shell::WindowOptions{};
        app.set_window_host(std::move(h));
    }

    // Counts the frames of one event name that reach the application's listeners.
    int listen(const std::string& event) {
        // Returns whatever add_listener gives, not a count; tests read the number of matching
        // frames from frames.size(). Each frame is stored as a whole parsed object, with the
        // event's data under "payload".
        return app.add_listener([this, event](const std::string& name, const std::string& frame) {
            std::lock_guard g(mu);
            if (name == event) frames.push_back(json::parse(frame));
        });
    }

    RecordingHost* host = nullptr;
    // Held while the listener appends to frames. Tests read frames without it, so they depend on
    // delivery being finished when run() returns.
    std::mutex mu;
    std::vector<json> frames;
};

TEST(SessionWindowAddress, QueryPartsAndPercentEncoding) {
    struct Case {
        win::CreateSessionWindowParams p;
        std::string url;
    };
    // Initialisers follow field order: tab, session, project path, title, engine, project id. The
    // title never reaches the address. An absent optional drops its key, but an empty session
    // keeps it as "session_id=". Encoding works on UTF-8 bytes, so the two bytes C3 A9 become
    // %C3%A9, while letters, digits, '-', '_', '.' and '~' stay as they are.
    const std::vector<Case> cases = {
        {{"t1", "s9", "/Users/a b", "T", std::nullopt},
         "/?window=session&tab_id=t1&session_id=s9&project_path=%2FUsers%2Fa%20b"},
        {{"t1", std::nullopt, std::nullopt, "T", std::nullopt}, "/?window=session&tab_id=t1"},
        {{"t", "", std::nullopt, "T", std::nullopt}, "/?window=session&tab_id=t&session_id="},
        {{"t", std::nullopt, "~/x", "T", "codex"}, "/?window=session&tab_id=t&project_path=~%2Fx&engine=codex"},
        {{"t", std::nullopt, "\xC3\xA9", "T", std::nullopt}, "/?window=session&tab_id=t&project_path=%C3%A9"},
        {{"t", std::nullopt, "my-app_1.0~", "T", std::nullopt}, "/?window=session&tab_id=t&project_path=my-app_1.0~"},
        {{"t", "s", "/w/my.app", "T", "claude", "-w-my.app"},
         "/?window=session&tab_id=t&session_id=s&project_path=%2Fw%2Fmy.app&engine=claude&project_id=-w-my.app"},
        // only the project path is encoded
        {{"a&b=c d", "x y", "a&b", "T", "e=f"},
         "/?window=session&tab_id=a&b=c d&session_id=x y&project_path=a%26b&engine=e=f"},
    };
    for (const auto& c : cases) EXPECT_EQ(win::session_window_url(c.p), c.url);
}

TEST_F(WindowCommands, CreateOpensABorderlessCentredWindowAndFocusesIt) {
    // A null engine counts as absent, so the address checked below has no engine key.
    auto r = run("create_session_window",
                 {{"params", {{"tab_id", "t1"}, {"title", "Chat"}, {"project_path", "/p q"}, {"engine", nullptr}}}});
    // Comparing the dumped text fixes the key order too: window_label comes before success, which
    // sorting by name would reverse.
    EXPECT_EQ(r.dump(), R"({"window_label":"session-window-t1","success":true})");
    EXPECT_EQ(host->log, (std::vector<std::string>{"create session-window-t1", "focus session-window-t1"}));
    const auto& o = host->open.at("session-window-t1");
    EXPECT_EQ(o.url, "/?window=session&tab_id=t1&project_path=%2Fp%20q");
    EXPECT_EQ(o.title, "Chat");
    EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(1000.0, 700.0));
    EXPECT_EQ(std::make_pair(*o.min_width, *o.min_height), std::make_pair(600.0, 400.0));
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.center && o.visible && o.resizable);

    // A second request for the same tab only focuses the window, whatever else it carries.
    host->log.clear();
    // Parameters may also come as an array, read by position in field order, so "t1" is the tab
    // and "New title" the title. Neither the new title nor the other values reach the open window.
    r = run("create_session_window", {{"params", json::array({"t1", "other", "/x", "New title", "gemini"})}});
    EXPECT_EQ(r["window_label"], "session-window-t1");
    EXPECT_EQ(host->log, (std::vector<std::string>{"focus session-window-t1"}));
    EXPECT_EQ(host->open.at("session-window-t1").title, "Chat");

    // A session under an older folder naming of its path names its folder in the window's address.
    run("create_session_window", {{"params",
                                   {{"tab_id", "t2"},
                                    {"session_id", "s"},
                                    {"title", "Old"},
                                    {"project_path", "/w/my.app"},
                                    {"engine", "claude"},
                                    {"project_id", "-w-my.app"}}}});
    EXPECT_EQ(host->open.at("session-window-t2").url,
              "/?window=session&tab_id=t2&session_id=s&project_path=%2Fw%2Fmy.app&engine=claude&project_id=-w-my.app");
}

TEST_F(WindowCommands, FailuresCarryTheirPrefixAndTheHostsText) {
    struct Case {
        const char* name;
        json args;
        std::set<std::string> fail;
        // Whether the window is already open before the command runs. This selects the wording for
        // a failed focus: "Failed to focus window" for an existing one, "Failed to focus new
        // window" for one just created.
        bool existing;
        std::string message;
    };
    const json create = {{"params", {{"tab_id", "t"}, {"title", "T"}}}};
    // The emit case with "a b" names "main", which is open, so it gets past the window lookup and
    // fails on the space in the event name. The last two cases fail while the arguments are read,
    // so they need no injected host failure.
    const std::vector<Case> cases = {
        {"create_session_window", create, {"focus"}, true, "Failed to focus window: cannot focus"},
        {"create_session_window", create, {"create"}, false, "Failed to create window: no more windows"},
        {"create_session_window", create, {"focus"}, false, "Failed to focus new window: cannot focus"},
        {"close_session_window",
         {{"windowLabel", "session-window-t"}},
         {"close"},
         true,
         "Failed to close window: window refused"},
        {"focus_session_window",
         {{"windowLabel", "session-window-t"}},
         {"focus"},
         true,
         "Failed to focus window: cannot focus"},
        {"close_session_window",
         {{"windowLabel", "session-window-none"}},
         {},
         false,
         "Window not found: session-window-none"},
        {"focus_session_window", {{"windowLabel", "nope"}}, {}, false, "Window not found: nope"},
        {"emit_to_window",
         {{"windowLabel", "gone"}, {"eventName", "e"}, {"payload", "p"}},
         {},
         false,
         "Window not found: gone"},
        {"emit_to_window",
         {{"windowLabel", "main"}, {"eventName", "a b"}, {"payload", "p"}},
         {},
         false,
         "Failed to emit event: only alphanumeric, '-', '/', ':', '_' permitted for event names: a b"},
        {"create_session_window",
         {{"params", {{"title", "T"}}}},
         {},
         false,
         "invalid args `params` for command `create_session_window`: missing field `tab_id`"},
        {"create_session_window",
         {{"params", "t"}},
         {},
         false,
         "invalid args `params` for command `create_session_window`: invalid type: string \"t\", expected struct "
         "CreateSessionWindowParams"},
    };
    for (const auto& c : cases) {
        // All cases share one host, and the case where focusing a new window fails leaves this
        // label open. Without the erase, a later create could take the path for an existing
        // window.
        host->open.erase("session-window-t");
        if (c.existing) host->open["session-window-t"] = shell::WindowOptions{};
        // Replaces the whole set, so a failure injected for one case does not carry over to the
        // next.
        host->fail = c.fail;
        EXPECT_EQ(failure(c.name, c.args), c.message) << c.name << " " << c.args.dump();
    }
    // A new window whose focus failed stays open.
    host->open.erase("session-window-t");
    host->fail = {"focus"};
    failure("create_session_window", create);
    EXPECT_TRUE(host->exists("session-window-t"));
}

TEST_F(WindowCommands, CloseAndFocusAcceptAnyLabelAndListOnlySessionWindows) {
    // Only labels that start with "session-window-" are listed, even with nothing after it.
    // "my-session-window-b" has the prefix in the wrong place and "session-windowx" lacks the
    // final hyphen.
    for (auto l : {"session-window-a", "session-window-", "my-session-window-b", "session-windowx"})
        host->open[l] = shell::WindowOptions{};
    auto listed = run("list_session_windows", json::object());
    std::set<std::string> got(listed.begin(), listed.end());
    EXPECT_EQ(got, (std::set<std::string>{"session-window-a", "session-window-"}));

    // Focusing "main" succeeds although it is not a session window, and success yields null.
    EXPECT_TRUE(run("focus_session_window", {{"windowLabel", "main"}}).is_null());
    EXPECT_TRUE(run("close_session_window", {{"windowLabel", "session-window-a"}}).is_null());
    EXPECT_FALSE(host->exists("session-window-a"));
    EXPECT_EQ(host->log, (std::vector<std::string>{"focus main", "close session-window-a"}));
}

TEST_F(WindowCommands, RelayEmitsOnceOrOncePerSessionWindow) {
    listen("note");
    // emit_to_window: one emit whatever window is named; the payload stays a string.
    EXPECT_TRUE(
        run("emit_to_window", {{"windowLabel", "main"}, {"eventName", "note"}, {"payload", R"({"a":1})"}}).is_null());
    // Must be an ASSERT, because the next line indexes the first frame and an empty vector would
    // make that undefined.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["payload"], R"({"a":1})");

    struct Case {
        int sessions;
        const char* event;
        unsigned count;
    };
    // The '.' in "bad.name" is not permitted in event names, yet the broadcast returns 0 instead
    // of throwing. The listener keeps only "note" frames, so in that case the returned count is
    // the telling check.
    for (const Case& c : {Case{0, "note", 0}, Case{3, "note", 3}, Case{3, "bad.name", 0}}) {
        frames.clear();
        // Removes the session windows of the previous case so counts do not add up. erase()
        // returns the next valid iterator; advancing an erased one would be undefined.
        for (auto it = host->open.begin(); it != host->open.end();)
            it = win::is_session_window_label(it->first) ? host->open.erase(it) : std::next(it);
        for (int i = 0; i < c.sessions; ++i) host->open["session-window-" + std::to_string(i)] = shell::WindowOptions{};
        // Must not be counted: with three sessions, "main" and "other" make five open windows, but
        // the expected result is 3.
        host->open["other"] = shell::WindowOptions{};
        auto n = run("broadcast_to_session_windows", {{"eventName", c.event}, {"payload", "hi"}});
        EXPECT_EQ(n, c.count) << c.event;
        EXPECT_EQ(frames.size(), c.count);
    }
}

}  // namespace
