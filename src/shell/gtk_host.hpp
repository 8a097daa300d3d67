// The WebKitGTK window host: real top-level windows whose web views load the bridge's pages.
#pragma once

#include <memory>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/window_host.hpp"

namespace varnel::shell::gtk {

// Initialises GTK on the calling thread (the future toolkit thread) when a display is reachable.
bool display_available();

// Creates the host and its first window from `main_window`; registers the system clipboard as
// managed state. Call on the toolkit thread, after display_available().
std::unique_ptr<WindowHost> make_host(App& app, Bridge& bridge, const WindowOptions& main_window);

// Runs the toolkit loop on this thread and the dispatch loop on a second thread until the
// application exits (its last window closed, or app.exit()).
void run(App& app);

// The host is built as a module of its own, loaded only when a window may be opened, so that a
// headless start maps none of the toolkit. The module hands its three functions over in one table.
struct ModuleTable {
    int version;
    bool (*display_available)();
    std::unique_ptr<WindowHost> (*make_host)(App&, Bridge&, const WindowOptions&);
    void (*run)(App&);
};
inline constexpr int kModuleTableVersion = 1;
inline constexpr const char* kModuleEntry = "varnel_window_module";
inline constexpr const char* kModuleFile = "libvarnel_window.so";

}  // namespace varnel::shell::gtk

extern "C" const varnel::shell::gtk::ModuleTable* varnel_window_module();
