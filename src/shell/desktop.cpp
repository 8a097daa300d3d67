#include "shell/desktop.hpp"

#include "support/json.hpp"

#ifdef VARNEL_WITH_GTK
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell/gtk_host.hpp"
#include "support/log.hpp"
#endif

namespace varnel::shell {

#ifdef VARNEL_WITH_GTK

namespace {

constexpr std::string_view kLogTarget = "varnel::shell::desktop";

// The window host lives in a module next to the executable. It is loaded only when a display is
// named, so a headless start maps none of the toolkit's libraries.
const gtk::ModuleTable* window_module() {
    static const gtk::ModuleTable* table = []() -> const gtk::ModuleTable* {
        std::error_code ec;
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return nullptr;
        std::filesystem::path file = exe.parent_path() / gtk::kModuleFile;
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            LOG_ERROR("the window module cannot be loaded, windows are off: {}", why ? why : file.string());
            return nullptr;
        }
        auto entry = reinterpret_cast<const gtk::ModuleTable* (*)()>(::dlsym(handle, gtk::kModuleEntry));
        const gtk::ModuleTable* t = entry ? entry() : nullptr;
        if (!t || t->version != gtk::kModuleTableVersion) {
            LOG_ERROR("{} is not this program's window module, windows are off", file.string());
            return nullptr;
        }
        return t;  // the module stays loaded until the process ends
    }();
    return table;
}

bool display_named() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

bool desktop_available() {
    if (!display_named()) return false;
    const gtk::ModuleTable* m = window_module();
    return m && m->display_available();
}

std::unique_ptr<WindowHost> make_desktop_host(App& app, Bridge& bridge, const WindowOptions& main_window) {
    const gtk::ModuleTable* m = window_module();
    if (!m) throw varnel::Error("no desktop window host could be loaded");
    return m->make_host(app, bridge, main_window);
}

void run_desktop(App& app) {
    if (const gtk::ModuleTable* m = window_module()) m->run(app);
}

#else

// Built without the toolkit: every launch is headless.
bool desktop_available() {
    return false;
}

std::unique_ptr<WindowHost> make_desktop_host(App&, Bridge&, const WindowOptions&) {
    throw varnel::Error("no desktop window host in this build");
}

void run_desktop(App&) {}

#endif

}  // namespace varnel::shell
