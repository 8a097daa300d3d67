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

}  // namespace varnel::shell::gtk
