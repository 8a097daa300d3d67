// The window host: creates, shows, focuses, closes and lists windows by label. Two hosts exist:
// the headless one (pages are browser tabs connected to the bridge) and the desktop one
// (WebKitGTK windows on the bridge's address).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnel::shell {

struct WindowOptions {
    std::string label;
    std::string url;  // path and query on the bridge, e.g. "/?window=session&tab_id=1"
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool center = false;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Throws varnel::Error when a window with this label exists or the window cannot be made.
    virtual void create(const WindowOptions& opts) = 0;
    virtual bool exists(const std::string& label) = 0;
    // Labels of the open windows (any order).
    virtual std::vector<std::string> labels() = 0;
    // Ask the window to close as its close button does; throws varnel::Error when it is gone.
    virtual void close(const std::string& label) = 0;
    virtual void show(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual std::string title(const std::string& label) = 0;

    // Called by the host, on the dispatch thread, when a window is asked to close.
    std::function<void(const std::string& label)> on_close_requested;
};

}  // namespace varnel::shell
