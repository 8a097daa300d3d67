// Threads: GTK runs on the main thread (the toolkit thread) and the bridge's dispatch loop on a
// second one. Every toolkit call is queued onto the toolkit loop; callers on other threads wait
// for the result. The toolkit thread itself never waits for another thread: a close button hands
// the close request to the dispatch thread and the window is destroyed afterwards.
#include "shell/gtk_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shell/gtk_window_state.hpp"
#include "shell/system_clipboard.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::shell::gtk {

static constexpr std::string_view kLogTarget = "varnel::shell::gtk_host";

namespace fs = std::filesystem;

namespace {

// Written by display_available, make_host and run, each recording its own calling thread. run sets
// it before starting the dispatch thread, so that thread reads a settled value without a lock.
std::thread::id g_toolkit_thread;
// Set once gtk_main has returned. From then on no loop runs queued work, so on_gtk and wait_for
// throw instead of waiting for a result that cannot come.
std::atomic<bool> g_loop_ended{false};

gboolean run_queued(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source makes the queued function run once; GLib then calls free_queued to
    // release it. Keeping the source would run the same function again on the next turn of the
    // loop.
    return G_SOURCE_REMOVE;
}
void free_queued(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Queue work on the toolkit loop (safe from any thread).
void post_gtk(std::function<void()> fn) {
    // The function moves to the heap because it outlives this call. G_PRIORITY_DEFAULT ranks it
    // level with ordinary events; the usual idle priority would let a busy window hold it back.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), free_queued);
}

template <class R>
R wait_for(std::future<R>& fut) {
    // The wait is cut into 200 ms slices because a task left in the queue when the loop ends may
    // never make its future ready. A caller caught that way sees the flag after its current slice
    // and gets the error.
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        if (g_loop_ended) throw varnel::Error("the window system has stopped");
    return fut.get();
}

// Run on the toolkit thread and return its result (exceptions included).
template <class F>
auto on_gtk(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    // Running inline is required here: the toolkit thread would otherwise block on a task that its
    // own loop has to run. It also lets make_host create the first window before gtk_main has
    // started.
    if (std::this_thread::get_id() == g_toolkit_thread) return f();
    if (g_loop_ended) throw varnel::Error("the window system has stopped");
    // std::function needs a copyable target while packaged_task can only be moved, so the closure
    // holds it through a shared_ptr. The packaged_task also stores whatever f throws in the
    // future, which keeps the exception from unwinding through GLib's C code.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post_gtk([task] { (*task)(); });
    return wait_for(fut);
}

bool opens_externally(std::string_view uri) {
    for (std::string_view p : {"http://", "https://", "mailto:", "tel:"})
        if (uri.starts_with(p)) return true;
    return false;
}

// Hand an address to the desktop's default handler (no shell; GLib reaps the child).
void open_external(const std::string& uri) {
    std::string prog = "xdg-open";
    std::string arg = uri;
    // The argument vector takes writable char pointers, hence the two local strings. The address
    // is one element of it, so a space or an ampersand inside reaches the program unchanged.
    char* argv[] = {prog.data(), arg.data(), nullptr};
    GError* err = nullptr;
    // The call returns once the child has started. A failure here means the program could not be
    // launched; what it later makes of the address is not seen.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
        LOG_ERROR("cannot open {} with {}: {}", uri, prog, err ? err->message : "unknown error");
        if (err) g_error_free(err);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the other kinds of decision, such as ordinary navigation within the view, to
    // WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // Pages never open web views of their own; a clicked link meant for a new window goes to
    // the default handler when it is a web, mail or phone address.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        opens_externally(uri))
        open_external(uri);
    // Ignoring the decision cancels the navigation in WebKit, whether or not the address was
    // handed on above. TRUE then reports the decision as dealt with, so the default handler does
    // not act on it as well.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning null tells WebKit that no view is provided, which ends a page's request for a new one.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// The system clipboard through the toolkit.
class ToolkitClipboard final : public SystemClipboard {
public:
    void set_text(const std::string& text) override {
        on_gtk([&] {
            GtkClipboard* cb = clipboard();
            // GTK takes its own copy of the text during this call, so the caller's string need not
            // outlive it.
            gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
        });
    }

    std::optional<std::string> text() override {
        if (std::this_thread::get_id() == g_toolkit_thread) {
            // This thread cannot wait on a future that its own loop must complete. GTK's blocking
            // call runs the main loop while it waits, so other events and queued work may be
            // handled before it returns.
            gchar* t = gtk_clipboard_wait_for_text(clipboard());
            if (!t) return std::nullopt;
            std::string s(t);
            g_free(t);
            return s;
        }
        using Promise = std::promise<std::optional<std::string>>;
        // The callback can still be pending when wait_for throws because the loop has ended.
        // Sharing the promise between this function and the callback keeps it alive for whichever
        // finishes last.
        auto promise = std::make_shared<Promise>();
        auto fut = promise->get_future();
        // There are two waits: on_gtk returns once the request has been issued, rethrowing a
        // ClipboardUnavailable here, and wait_for then waits for the text. The toolkit loop stays
        // free in between, which it needs to receive the clipboard's answer.
        on_gtk([&] {
            gtk_clipboard_request_text(
                clipboard(),
                [](GtkClipboard*, const gchar* t, gpointer data) {
                    // Takes over the heap-allocated holder passed as user data, so it is freed
                    // when the callback ends. Null text, as when the clipboard holds no text,
                    // becomes nullopt.
                    std::unique_ptr<std::shared_ptr<Promise>> p(static_cast<std::shared_ptr<Promise>*>(data));
                    (*p)->set_value(t ? std::optional<std::string>(t) : std::nullopt);
                },
                new std::shared_ptr<Promise>(promise));
        });
        return wait_for(fut);
    }

private:
    static GtkClipboard* clipboard() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) throw ClipboardUnavailable("no display is open");
        GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        if (!cb) throw ClipboardUnavailable("the display offers no clipboard");
        return cb;
    }
};

class ToolkitHost;

// One window's record, passed as user data to the window's signal handlers. The widget pointers do
// not own anything: GTK destroys the view with its window, while the record itself stays in
// ToolkitHost::all_.
struct Win {
    ToolkitHost* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    SavedWindowState geometry;  // size and position while neither maximized nor full screen
    bool maximized = false;
    bool fullscreen = false;
    // Set by destroy_here before it saves and destroys, so a repeated request for the same window
    // returns early.
    bool closing = false;
};

// Public operations that touch widgets go through on_gtk, while exists and labels read the window
// map directly under mu_ and so answer without waiting for the toolkit. The methods ending in
// _here expect to be on the toolkit thread already.
class ToolkitHost final : public WindowHost {
public:
    ToolkitHost(App& app, Bridge& bridge) : app_(app), origin_(bridge.origin()), token_(bridge.token()) {
        fs::path data = support::files::app_data_dir();
        state_file_ = data / kWindowStateFile;
        saved_ = load_window_states(state_file_);
        // One web context for every window, so they share storage; its files live in the
        // application data folder.
        fs::path base = data / "webview";
        std::error_code ec;
        // The error_code form does not throw when the folder cannot be made, so construction of
        // the host carries on.
        fs::create_directories(base, ec);
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        // The context holds its own reference to the manager, so the one from its creation is
        // given up here.
        g_object_unref(manager);
    }

    ~ToolkitHost() override = default;  // the toolkit's objects live until the process ends

    void create(const WindowOptions& o) override {
        on_gtk([&] { create_here(o); });
    }

    bool exists(const std::string& label) override {
        std::lock_guard g(mu_);
        return windows_.count(label) > 0;
    }

    std::vector<std::string> labels() override {
        std::lock_guard g(mu_);
        std::vector<std::string> out;
        for (const auto& [label, _] : windows_) out.push_back(label);
        return out;
    }

    void close(const std::string& label) override {
        if (!exists(label)) throw varnel::Error("window not found: " + label);
        // The handler runs on the calling thread while the window still exists. If it throws, the
        // exception reaches the caller and the window stays open, whereas the close button's path
        // logs the error and destroys the window anyway.
        if (on_close_requested) on_close_requested(label);
        on_gtk([&] { destroy_here(label); });
    }

    void show(const std::string& label) override {
        on_gtk([&] { gtk_widget_show(find(label)->window); });
    }

    void focus(const std::string& label) override {
        on_gtk([&] {
            Win* w = find(label);
            // A hidden window cannot take focus; showing it is a separate request.
            if (gtk_widget_get_visible(w->window))
                gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
        });
    }

    void set_title(const std::string& label, const std::string& title) override {
        on_gtk([&] { gtk_window_set_title(GTK_WINDOW(find(label)->window), title.c_str()); });
    }

    std::string title(const std::string& label) override {
        return on_gtk([&] {
            const char* t = gtk_window_get_title(GTK_WINDOW(find(label)->window));
            return std::string(t ? t : "");
        });
    }

    // At shutdown: keep the state of every window still open.
    void save_all_here() {
        // The pointers are copied under the lock and the saving is done after it is released, so
        // file access does not hold up exists or labels on other threads. Windows closed earlier
        // were saved by destroy_here.
        std::vector<Win*> open;
        {
            std::lock_guard g(mu_);
            for (auto& [_, w] : windows_) open.push_back(w);
        }
        for (Win* w : open) save_here(w);
    }

private:
    Win* find(const std::string& label) {
        // The pointer stays usable after the lock is released: callers run on the toolkit thread,
        // where entries are removed, and the records are kept in all_.
        std::lock_guard g(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) throw varnel::Error("window not found: " + label);
        return it->second;
    }

    // The bridge address of a page, carrying the token once: the page keeps it and drops it from
    // its address.
    std::string page_address(const std::string& url) const {
        // An empty url gives "/?token=...", "help" gives "/help?token=...", and "/list?page=2"
        // gives "/list?page=2&token=..." because a query has already begun.
        std::string path = url.empty() ? "/" : url;
        if (path.front() != '/') path = "/" + path;
        return origin_ + path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;
    }

    void create_here(const WindowOptions& o) {
        {
            // Checked before any widget is made, so a duplicate label leaves nothing to undo. The
            // lock is not held through the GTK calls below, since a signal handler such as
            // destroyed_here takes the same non-recursive mutex.
            std::lock_guard g(mu_);
            if (windows_.count(o.label)) throw varnel::Error("a window with label `" + o.label + "` already exists");
        }
        auto owned = std::make_unique<Win>();
        Win* win = owned.get();
        win->host = this;
        win->label = o.label;

        GtkWindow* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        win->window = GTK_WIDGET(w);
        gtk_window_set_title(w, o.title.c_str());
        // An unset side counts as 0, so it sets no lower limit in the hint or in the comparison
        // with a saved size.
        int min_w = static_cast<int>(o.min_width.value_or(0)), min_h = static_cast<int>(o.min_height.value_or(0));
        if (o.min_width || o.min_height) {
            GdkGeometry geo{};
            geo.min_width = min_w;
            geo.min_height = min_h;
            gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(w, o.resizable);
        gtk_window_set_decorated(w, o.decorations);

        bool visible = o.visible;
        win->geometry.width = static_cast<int>(o.width);
        win->geometry.height = static_cast<int>(o.height);
        win->geometry.decorations = o.decorations;
        bool placed = false;
        // A saved entry outranks the options for size, decorations and visibility. For example, a
        // window that was hidden when last saved starts hidden even if o.visible is true.
        if (auto it = saved_.find(o.label); it != saved_.end()) {
            // Reopen as the window was left.
            const SavedWindowState& s = it->second;
            // The minimum may have grown since the state was saved: a saved width of 300 with a
            // minimum of 400 opens at 400.
            win->geometry.width = std::max(s.width, min_w);
            win->geometry.height = std::max(s.height, min_h);
            // A position on a monitor that is no longer connected is dropped. placed then stays
            // false, and the window is centered if the options ask for it.
            if (s.x && s.y && on_a_monitor(*s.x, *s.y)) {
                gtk_window_move(w, *s.x, *s.y);
                win->geometry.x = s.x;
                win->geometry.y = s.y;
                placed = true;
            }
            if (s.maximized) gtk_window_maximize(w);
            if (s.fullscreen) gtk_window_fullscreen(w);
            gtk_window_set_decorated(w, s.decorations);
            win->geometry.decorations = s.decorations;
            win->maximized = s.maximized;
            win->fullscreen = s.fullscreen;
            visible = s.visible;
        }
        // Runs after both sources of the size, so options and saved state are limited alike. A
        // size of 1200x900 on a 1024x740 work area becomes 1024x740.
        fit_to_screen(win->geometry.width, win->geometry.height);
        gtk_window_set_default_size(w, win->geometry.width, win->geometry.height);
        if (o.center && !placed) gtk_window_set_position(w, GTK_WIN_POS_CENTER);

        // The web context can be given to a view only at construction, hence g_object_new with the
        // property.
        win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
        gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(win->view));
        // gtk_widget_show does not show children, so the view is marked visible now. Showing the
        // window later, here or through show(), then reveals the page too.
        gtk_widget_show(GTK_WIDGET(win->view));

        g_signal_connect(w, "delete-event", G_CALLBACK(on_delete_event), win);
        g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), win);
        g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), win);
        g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), win);
        g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(win->view, "create", G_CALLBACK(on_create_view), nullptr);

        webkit_web_view_load_uri(win->view, page_address(o.url).c_str());
        {
            std::lock_guard g(mu_);
            windows_[o.label] = win;
            // Moving the unique_ptr into the vector leaves the record at the same address, so the
            // pointers held by the signals and by windows_ stay valid, even when the vector grows.
            all_.push_back(std::move(owned));
        }
        if (visible) gtk_widget_show(win->window);
        LOG_DEBUG("window {} created", o.label);
    }

    // A window never opens larger than the screen's work area: on a small screen (800x600, say)
    // its far side would be out of reach.
    static void fit_to_screen(int& width, int& height) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Some displays, Wayland ones among them, may name no primary monitor; the first one
        // stands in. With no monitor at all the size is left as it was.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // A side reported as 0 is taken as unknown; using it would shrink the window to nothing.
        if (area.width > 0) width = std::min(width, area.width);
        if (area.height > 0) height = std::min(height, area.height);
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer d) {
        auto* win = static_cast<Win*>(d);
        win->host->close_requested_here(win);
        // TRUE stops GTK's default response, which would destroy the window at once, before the
        // close handler has run on the dispatch thread.
        return TRUE;
    }
    static void on_destroy(GtkWidget*, gpointer d) {
        auto* win = static_cast<Win*>(d);
        win->host->destroyed_here(win);
    }
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer d) {
        auto* win = static_cast<Win*>(d);
        // Taken from the window system's report, so changes made by the user or the window manager
        // are followed as well as those requested in create_here.
        win->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        win->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        return FALSE;
    }
    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer d) {
        auto* win = static_cast<Win*>(d);
        // Skipping these states keeps the last normal size and position. A window of 900x600
        // maximized to 1920x1080 still has 900x600 stored to return to.
        if (win->maximized || win->fullscreen) return FALSE;
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        win->geometry.width = width;
        win->geometry.height = height;
        win->geometry.x = x;
        win->geometry.y = y;
        return FALSE;
    }

    static bool on_a_monitor(int x, int y) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkRectangle r;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
            // The right and bottom edges are exclusive: on a 1920x1080 monitor at 0,0 the point
            // 1919,1079 is inside, and 1920,0 belongs to a neighbour if there is one.
            if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
        }
        return false;
    }

    void save_here(Win* win) {
        // A window that has not been realized has no real position to ask for, so the values from
        // create_here are kept. A maximized or full-screen one keeps what on_configure last
        // recorded.
        if (!win->maximized && !win->fullscreen && gtk_widget_get_realized(win->window)) {
            int x = 0, y = 0;
            gtk_window_get_size(GTK_WINDOW(win->window), &win->geometry.width, &win->geometry.height);
            gtk_window_get_position(GTK_WINDOW(win->window), &x, &y);
            win->geometry.x = x;
            win->geometry.y = y;
        }
        SavedWindowState s = win->geometry;
        s.maximized = win->maximized;
        s.fullscreen = win->fullscreen;
        s.visible = gtk_widget_get_visible(win->window);
        s.decorations = gtk_window_get_decorated(GTK_WINDOW(win->window));
        save_window_state(state_file_, win->label, s);
        // Updating the map along with the file lets a window reopened under this label in the same
        // run start from this state, since the file is read only in the constructor.
        saved_[win->label] = s;
    }

    // The close button: the close request goes through the window-event handler on the
    // dispatch thread, then the window is destroyed here.
    void close_requested_here(Win* win) {
        if (win->closing) return;
        // The label is copied because the work runs later on another thread. Looking the window up
        // again by label means a window destroyed in the meantime is simply not found.
        std::string label = win->label;
        app_.post_main([this, label] {
            if (on_close_requested) {
                try {
                    on_close_requested(label);
                } catch (const std::exception& e) {
                    LOG_ERROR("close handling of {} failed: {}", label, e.what());
                }
            }
            // Queued even when the handler threw, so a failing handler cannot keep the window
            // open.
            post_gtk([this, label] { destroy_here(label); });
        });
    }

    void destroy_here(const std::string& label) {
        Win* win = nullptr;
        {
            std::lock_guard g(mu_);
            auto it = windows_.find(label);
            // Two quick clicks on the close button can queue two destructions; the second finds no
            // entry and ends here.
            if (it == windows_.end()) return;
            win = it->second;
        }
        if (win->closing) return;
        win->closing = true;
        // Saving comes before destruction because it asks the widget for its size, position and
        // visibility.
        save_here(win);
        // Emits "destroy" before returning, which runs destroyed_here on this same thread. That
        // method locks mu_, so the lock above must already be released.
        gtk_widget_destroy(win->window);
    }

    void destroyed_here(Win* win) {
        bool last = false;
        {
            std::lock_guard g(mu_);
            auto it = windows_.find(win->label);
            // The pointer comparison keeps a record from removing an entry that belongs to another
            // window with the same label.
            if (it != windows_.end() && it->second == win) windows_.erase(it);
            last = windows_.empty();
        }
        LOG_DEBUG("window {} closed", win->label);
        // The application ends with its last window.
        if (last) app_.exit();
    }

    App& app_;
    std::string origin_;
    std::string token_;
    fs::path state_file_;
    std::map<std::string, SavedWindowState> saved_;  // toolkit thread only
    WebKitWebContext* context_ = nullptr;
    // Guards windows_, which other threads read through exists and labels.
    std::mutex mu_;
    std::map<std::string, Win*> windows_;
    std::vector<std::unique_ptr<Win>> all_;  // kept until the host goes: signals may still name them
};

}  // namespace

bool display_available() {
    static std::once_flag once;
    static bool ok = false;
    // The first result holds for the whole process: later calls return it without looking at the
    // environment or initialising GTK again.
    std::call_once(once, [] {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // A variable that is set but empty counts as missing. With neither one usable, GTK is not
        // touched.
        if ((!x11 || !*x11) && (!wayland || !*wayland)) return;
        // gtk_init_check reports failure through its result, where gtk_init would end the process.
        ok = gtk_init_check(nullptr, nullptr);
        if (ok) g_toolkit_thread = std::this_thread::get_id();
    });
    return ok;
}

std::unique_ptr<WindowHost> make_host(App& app, Bridge& bridge, const WindowOptions& main_window) {
    if (!display_available()) throw varnel::Error("no display to open windows on");
    // Must precede create: on_gtk then runs inline. Otherwise it would queue the work and wait for
    // a loop that has not started.
    g_toolkit_thread = std::this_thread::get_id();
    auto host = std::make_unique<ToolkitHost>(app, bridge);
    host->create(main_window);
    app.manage<SystemClipboard>(std::make_shared<ToolkitClipboard>());
    return host;
}

void run(App& app) {
    g_toolkit_thread = std::this_thread::get_id();
    std::thread dispatch([&app] {
        // Keeps io().run() from returning merely because no work is waiting.
        auto guard = boost::asio::make_work_guard(app.io());
        try {
            app.io().run();
        } catch (const std::exception& e) {
            LOG_ERROR("dispatch loop ended: {}", e.what());
        }
        // Also reached after an exception, so a failed dispatch loop still ends the toolkit loop.
        // The states are saved in the same queued step, ahead of the quit, while the widgets still
        // exist.
        post_gtk([&app] {
            if (auto* host = dynamic_cast<ToolkitHost*>(&app.windows())) host->save_all_here();
            gtk_main_quit();
        });
    });
    gtk_main();
    // Set before the join: a dispatch thread still waiting in on_gtk then gets an exception
    // instead of blocking the join for good.
    g_loop_ended = true;
    app.exit();
    dispatch.join();
}

}  // namespace varnel::shell::gtk

// C linkage keeps the symbol name unmangled so that it equals kModuleEntry, and default visibility
// exports it even from a build that hides symbols.
extern "C" __attribute__((visibility("default"))) const varnel::shell::gtk::ModuleTable* varnel_window_module() {
    using namespace varnel::shell::gtk;
    // The table is static, so the returned pointer stays valid for as long as the module is
    // loaded.
    static const ModuleTable table{kModuleTableVersion, &display_available, &make_host, &run};
    return &table;
}
