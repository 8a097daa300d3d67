#include "shell/desktop.hpp"

#include "support/json.hpp"

#ifdef VARNEL_WITH_GTK
#include "shell/gtk_host.hpp"
#endif

namespace varnel::shell {

#ifdef VARNEL_WITH_GTK

bool desktop_available() { return gtk::display_available(); }

std::unique_ptr<WindowHost> make_desktop_host(App& app, Bridge& bridge, const WindowOptions& main_window) {
    return gtk::make_host(app, bridge, main_window);
}

void run_desktop(App& app) { gtk::run(app); }

#else

// Built without the toolkit: every launch is headless.
bool desktop_available() { return false; }

std::unique_ptr<WindowHost> make_desktop_host(App&, Bridge&, const WindowOptions&) {
    throw varnel::Error("no desktop window host in this build");
}

void run_desktop(App&) {}

#endif

}  // namespace varnel::shell
