// The real desktop window on a virtual X display: the main window opens where it was left,
// session windows open and close through the bridge, and the close button of the main window
// closes every session window and ends the program. A screenshot is left in the temporary folder.
#ifdef VARNEL_WITH_GTK

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "common/harness.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

using varnel::json;
using varnel::testing::TempDir;
using varnel::testing::VarnelProcess;
namespace fs = std::filesystem;

// A private X server for one test.
class VirtualDisplay {
public:
    // Starts Xvfb and lets it choose a free display number itself, which it reports on the
    // descriptor given by -displayfd. Each failure on the way leaves name_ empty, and the tests
    // take an empty name as the reason to skip.
    explicit VirtualDisplay(std::string screen = "1600x1000x24") {
        auto xvfb = varnel::support::process::which("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : "");
        if (!xvfb) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child gets the pipe's write end as descriptor 3, which must agree with the "3" that
        // follows -displayfd in the arguments.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {*xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
        std::vector<char*> argv;
        // argv only points into the strings of args, so args must stay alive and unchanged until
        // posix_spawn has returned. The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, xvfb->c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // The parent's copy of the write end is closed before reading, so a server that dies early
        // gives end of file instead of a read that blocks forever. The number ends at the line
        // feed: "57\n" becomes ":57".
        std::string number;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    // The check on pid_ matters: kill with -1 would signal every process the user may signal.
    // Waiting afterwards reaps the server, so no zombie stays behind.
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The id stays in the hexadecimal text form that xwininfo prints, because it is passed back to
// xwininfo and parsed only when an X event needs the number.
struct XWindow {
    std::string id, title;
    int width = 0, height = 0, x = 0, y = 0;
};

// Returns what the shell command writes to standard output. The exit status is dropped, so a
// command that fails or cannot start simply gives little or no text.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The program's mapped top-level windows (its own helper windows are tiny and left out).
std::vector<XWindow> app_windows(const std::string& display) {
    std::vector<XWindow> out;
    // Begins with the quote that ends the window title, so the match also marks where the geometry
    // starts on the line.
    const std::string cls = "\": (\"varnel\" \"Varnel\")";
    std::string tree = capture("DISPLAY=" + display + " xwininfo -root -children 2>/dev/null");
    std::size_t start = 0;
    while (start < tree.size()) {
        auto end = tree.find('\n', start);
        // The last line may lack a line feed; then the rest of the text is taken and start moves
        // to the end, which stops the loop.
        std::string l = tree.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? tree.size() : end + 1;
        auto at = l.find(cls);
        auto id_start = l.find("0x");
        if (at == std::string::npos || id_start == std::string::npos) continue;
        XWindow w;
        w.id = l.substr(id_start, l.find(' ', id_start) - id_start);
        // After the class pair comes text such as "1000x640+50+40", read as width 1000, height
        // 640, x 50 and y 40. A line that does not yield all four numbers is passed over.
        if (std::sscanf(l.c_str() + at + cls.size(), " %dx%d+%d+%d", &w.width, &w.height, &w.x, &w.y) != 4) continue;
        if (w.width < 100) continue;
        // The list of children also names windows that are not mapped, so each candidate is asked
        // for its map state in a second call. A window that vanished in between gives no such text
        // and is left out.
        std::string info = capture("DISPLAY=" + display + " xwininfo -id " + w.id + " 2>/dev/null");
        if (info.find("Map State: IsViewable") != std::string::npos) out.push_back(w);
    }
    return out;
}

// Press a window's close button the way a window manager does: a WM_DELETE_WINDOW message.
// libX11 is loaded at run time, as the toolkit already brings it along.
bool press_close_button(const std::string& display, const std::string& window_id) {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
    if (!x11) return false;
    // The declared types come from Xlib.h, but the functions are looked up by name, so each cast
    // must match the library's real signature. The compiler cannot check that.
    auto open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    auto atom = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(::dlsym(x11, "XInternAtom"));
    auto send = reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(::dlsym(x11, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XFlush"));
    auto close = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
    if (!open || !atom || !send || !flush || !close) return false;
    Display* d = open(display.c_str());
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    // Base 16 lets stoul accept the "0x" in front of the id.
    ev.xclient.window = static_cast<Window>(std::stoul(window_id, nullptr, 16));
    ev.xclient.message_type = atom(d, "WM_PROTOCOLS", False);
    // Format 32 means the data is read as longs: l[0] carries the protocol atom and l[1] the time
    // stamp.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(atom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. A nonzero status only says that the request was formed, not that the program acted
    // on it, so the caller still has to wait for the exit.
    Status ok = send(d, ev.xclient.window, False, NoEventMask, &ev);
    flush(d);
    close(d);
    return ok != 0;
}

// Polls up to 300 times with 100 ms between tries, so about 30 seconds plus the time the predicate
// itself takes. Windows appear and vanish some time after the command that caused it has answered.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 300; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A process that has ended but has not been waited for keeps its /proc entry with state Z, so both
// that and an empty read count as exited.
bool exited(int pid) {
    std::string stat = varnel::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, hence the
    // search from the end. In "123 (varnel) Z 1" the last one is at 11 and the state letter at 13.
    auto paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z');
}

// Best effort: no display or no picture just means no file, and no test fails for it.
// gtk_init_check reports a missing display, where gtk_init would end the test program.
void screenshot(const std::string& display, const fs::path& file) {
    varnel::testing::ScopedEnv env("DISPLAY", display);
    if (!gtk_init_check(nullptr, nullptr)) return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) return;
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    std::printf("desktop screenshot: %s\n", file.c_str());
}

TEST(DesktopWindow, OnASmallScreenEveryWindowFitsIt) {
    if (std::system("command -v xwininfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "xwininfo is not installed";
    VirtualDisplay display("800x600x24");
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    TempDir data;
    VarnelProcess app({{"VARNEL_HEADLESS", "0"}, {"DISPLAY", display.name()}, {"XDG_DATA_HOME", data.path().string()}});
    ASSERT_TRUE(eventually([&] { return app_windows(display.name()).size() == 1; })) << app.stderr_text();
    // On the larger screen of the next test a session window measures 1000 by 700. That would not
    // fit here, so it has to be made smaller.
    EXPECT_EQ(app.invoke("create_session_window", {{"params", {{"tab_id", "a"}, {"title", "Session"}}}})["success"],
              true);
    ASSERT_TRUE(eventually([&] { return app_windows(display.name()).size() == 2; }));
    for (const auto& w : app_windows(display.name())) {
        EXPECT_LE(w.width, 800) << w.title;
        EXPECT_LE(w.height, 600) << w.title;
    }
}

TEST(DesktopWindow, OpensRestoresAndClosesWithItsSessionWindows) {
    if (std::system("command -v xwininfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "xwininfo is not installed";
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";

    // The main window reopens with the size and place saved by an earlier run.
    TempDir data;
    // The state must be on disk before the program starts. It says "visible": false, yet a mapped
    // main window is awaited below, so the saved flag must not keep the window hidden.
    fs::path state_file = data.path() / "tolvern.app" / ".window-state.json";
    varnel::testing::write_file(state_file, R"({"main": {"width": 1000, "height": 640, "x": 50, "y": 40,
        "maximized": false, "visible": false, "decorations": true, "fullscreen": false}})");

    VarnelProcess app({{"VARNEL_HEADLESS", "0"},
                       {"DISPLAY", display.name()},
                       {"VARNEL_LOG", "varnel=info,varnel::commands=info"},
                       {"XDG_DATA_HOME", data.path().string()}});
    ASSERT_TRUE(eventually([&] { return app_windows(display.name()).size() == 1; })) << app.stderr_text();
    // Kept for the rest of the test: the id tells the main window from the session windows and is
    // the target of the close message.
    XWindow main = app_windows(display.name())[0];
    EXPECT_EQ(main.width, 1000);
    EXPECT_EQ(main.height, 640);
    EXPECT_EQ(std::make_pair(main.x, main.y), std::make_pair(50, 40));

    for (auto tab : {"a", "b"})
        EXPECT_EQ(app.invoke("create_session_window", {{"params", {{"tab_id", tab}, {"title", "Session"}}}})["success"],
                  true);
    auto listed = app.invoke("list_session_windows");
    // Compared as sets, so the order in which the labels are listed does not matter.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{"session-window-a", "session-window-b"}));
    ASSERT_TRUE(eventually([&] { return app_windows(display.name()).size() == 3; }));
    for (const auto& w : app_windows(display.name()))
        if (w.id != main.id) {
            EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1000, 700));
        }

    // The clipboard of the display is there for the pages' commands.
    EXPECT_TRUE(app.invoke("write_to_clipboard", {{"text", "copied ✓"}}).is_null());
    EXPECT_EQ(app.invoke("read_from_clipboard"), "copied ✓");

    // Let the pages draw before the picture is taken.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    screenshot(display.name(), fs::temp_directory_path() / "varnel-desktop-windows.png");

    // Closing one session window leaves the others.
    EXPECT_TRUE(app.invoke("close_session_window", {{"windowLabel", "session-window-a"}}).is_null());
    EXPECT_EQ(app.invoke("list_session_windows"), json::array({"session-window-b"}));
    // The label has left the list as soon as the command answers, but the X window may go a little
    // later, so only this check waits.
    EXPECT_TRUE(eventually([&] { return app_windows(display.name()).size() == 2; }));

    // The main window's close button: the session window goes, then the main window, then the program.
    ASSERT_TRUE(press_close_button(display.name(), main.id));
    // The exit has to be seen before stop() is called, so that the status checked next is the
    // result of the close button.
    ASSERT_TRUE(eventually([&] { return exited(app.pid()); })) << app.stderr_text();
    int status = app.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string log = app.stderr_text();
    EXPECT_NE(log.find("[Window] Main window closing, closing all session windows"), std::string::npos) << log;
    auto closing = log.find("[Window] Closing session window: session-window-b");
    EXPECT_NE(closing, std::string::npos);
    // Searching from just past the first hit makes a second closing line fail the test. Window a
    // was closed earlier by command, so only b may be named here.
    EXPECT_EQ(log.find("[Window] Closing session window: ", closing + 1), std::string::npos);

    // Every window left its six properties behind.
    json saved = json::parse(varnel::testing::read_file(state_file));
    // Window a was closed long before the program ended, and its entry must still be in the file.
    for (auto label : {"main", "session-window-a", "session-window-b"}) {
        ASSERT_TRUE(saved.contains(label)) << saved.dump();
        for (auto key : {"width", "height", "x", "y", "maximized", "visible", "decorations", "fullscreen"})
            EXPECT_TRUE(saved[label].contains(key)) << label << " " << key;
    }
    EXPECT_EQ(saved["main"]["width"], 1000);
    EXPECT_EQ(saved["session-window-b"]["decorations"], false);
}

}  // namespace

#endif  // VARNEL_WITH_GTK
