#include "shell/desktop.hpp"

#include "support/json.hpp"

namespace varnel::shell {

// Until the desktop host is built, every launch is headless.
bool desktop_available() { return false; }

std::unique_ptr<WindowHost> make_desktop_host(App&, Bridge&, const WindowOptions&) {
    throw varnel::Error("no desktop window host in this build");
}

void run_desktop(App&) {}

}  // namespace varnel::shell
