// The real binary, headless: session windows are pages connected under their labels, and the
// relay commands reach every page's listeners the right number of times.
#include <gtest/gtest.h>

#include <set>

#include "common/harness.hpp"

namespace {

using varnel::json;
using varnel::testing::EventPage;
using varnel::testing::VarnelProcess;

// Frames a page received up to a marker event emitted after everything else, marker excluded.
std::vector<json> frames_until_marker(VarnelProcess& app, EventPage& page, const std::string& marker) {
    app.invoke("emit_to_window", {{"windowLabel", "main"}, {"eventName", marker}, {"payload", ""}});
    auto frames = page.until(marker);
    frames.pop_back();
    return frames;
}

int count_event(const std::vector<json>& frames, const std::string& event, const std::string& payload) {
    int n = 0;
    for (const auto& f : frames) n += f.value("event", "") == event && f.value("payload", json()) == payload;
    return n;
}

std::vector<json> ops(const std::vector<json>& frames) {
    std::vector<json> out;
    for (const auto& f : frames)
        if (f.contains("op")) out.push_back(f);
    return out;
}

std::set<std::string> listed(VarnelProcess& app) {
    auto v = app.invoke("list_session_windows");
    return std::set<std::string>(v.begin(), v.end());
}

TEST(SessionWindowsHeadless, OpenRelayFocusAndCloseThroughTheBridge) {
    VarnelProcess app;
    EventPage main_page(app, "main");
    EXPECT_EQ(app.invoke("list_session_windows"), json::array()) << "main is never listed";

    // Opening asks the main page to open the window's address; the browser then connects it.
    auto created =
        app.call("create_session_window", {{"params", {{"tab_id", "t1"}, {"title", "One"}, {"project_path", "/a b"}}}});
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"window_label":"session-window-t1","success":true})");
    auto opened = ops(frames_until_marker(app, main_page, "m1"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["action"], "open");
    EXPECT_EQ(opened[0]["label"], "session-window-t1");
    EXPECT_EQ(opened[0]["url"], "/?window=session&tab_id=t1&project_path=%2Fa%20b");
    EventPage s1(app, "session-window-t1");
    EventPage s2(app, "session-window-t2");
    EXPECT_EQ(listed(app), (std::set<std::string>{"session-window-t1", "session-window-t2"}));

    // The same tab again only focuses its window.
    created = app.call("create_session_window", {{"params", {{"tab_id", "t1"}, {"title", "Other"}}}});
    EXPECT_EQ(created.body, R"({"window_label":"session-window-t1","success":true})");
    auto focus = ops(frames_until_marker(app, s1, "m2"));
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(focus[0]["action"], "focus");
    EXPECT_TRUE(ops(frames_until_marker(app, main_page, "m3")).empty()) << "no second window is opened";

    // emit_to_window naming main, sent from a session window: every page hears it once.
    auto r =
        app.call("emit_to_window", {{"windowLabel", "main"}, {"eventName", "chat:update"}, {"payload", R"({"x":1})"}},
                 "session-window-t1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
    for (EventPage* page : {&main_page, &s1, &s2})
        EXPECT_EQ(count_event(frames_until_marker(app, *page, "m4"), "chat:update", R"({"x":1})"), 1);

    // The broadcast: one emit per session window, so each listener hears it twice.
    r = app.call("broadcast_to_session_windows", {{"eventName", "sync"}, {"payload", "p"}});
    EXPECT_EQ(r.body, "2");
    EXPECT_EQ(count_event(frames_until_marker(app, main_page, "m5"), "sync", "p"), 2);
    r = app.call("broadcast_to_session_windows", {{"eventName", "bad name"}, {"payload", "p"}});
    EXPECT_EQ(r.body, "0");

    // Closing asks the page to close itself; the label is gone at once and can be reused.
    r = app.call("close_session_window", {{"windowLabel", "session-window-t1"}});
    EXPECT_EQ(r.body, "null");
    auto closing = ops(frames_until_marker(app, s1, "m6"));
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0]["action"], "close");
    s1.close();
    EXPECT_EQ(listed(app), (std::set<std::string>{"session-window-t2"}));

    struct Case {
        const char* command;
        json args;
        std::string message;
    };
    const std::vector<Case> failures = {
        {"emit_to_window",
         {{"windowLabel", "session-window-t1"}, {"eventName", "e"}, {"payload", ""}},
         "Window not found: session-window-t1"},
        {"emit_to_window",
         {{"windowLabel", "main"}, {"eventName", "a.b"}, {"payload", ""}},
         "Failed to emit event: only alphanumeric, '-', '/', ':', '_' permitted for event names: a.b"},
        {"focus_session_window", {{"windowLabel", "session-window-t1"}}, "Window not found: session-window-t1"},
        {"close_session_window", {{"windowLabel", "Main"}}, "Window not found: Main"},
        {"create_session_window",
         {{"params", {{"tab_id", "t"}}}},
         "invalid args `params` for command `create_session_window`: missing field `title`"},
        {"emit_to_window",
         {{"windowLabel", "main"}, {"eventName", "e"}},
         "invalid args `payload` for command `emit_to_window`: command emit_to_window missing required key payload"},
    };
    for (const auto& c : failures) {
        auto res = app.call(c.command, c.args);
        EXPECT_EQ(res.status, 400) << c.command;
        EXPECT_EQ(res.value(), c.message) << c.command;
    }
}

}  // namespace
