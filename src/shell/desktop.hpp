// The desktop window host (WebKitGTK windows on the bridge's address).
#pragma once

#include <memory>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/window_host.hpp"

namespace varnel::shell {

// True when a desktop window can be opened here (built with GTK and a display is present).
bool desktop_available();

// The host that makes real windows; creates the main window from `main_window` (hidden).
std::unique_ptr<WindowHost> make_desktop_host(App& app, Bridge& bridge, const WindowOptions& main_window);

// Run the toolkit's event loop on this thread until the application ends; the dispatch loop
// runs on its own thread meanwhile.
void run_desktop(App& app);

}  // namespace varnel::shell
