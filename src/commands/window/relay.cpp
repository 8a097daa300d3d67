// Pages in different windows talk through the backend: the backend re-emits a page's named event
// with a text payload to every listener of the application.
#include <cstdint>

#include "commands/window/window.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::window {

namespace {

ojson emit_to_window(shell::Call& call) {
    auto label = call.arg<std::string>("windowLabel");
    auto event = call.arg<std::string>("eventName");
    auto payload = call.arg<std::string>("payload");
    shell::App& app = call.app();
    // The named window only has to exist: the emit reaches every listener in every window.
    if (!app.windows().exists(label)) throw varnel::Error("Window not found: " + label);
    try {
        app.emit(event, ojson(payload));
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to emit event: ") + e.what());
    }
    return nullptr;
}

ojson broadcast_to_session_windows(shell::Call& call) {
    auto event = call.arg<std::string>("eventName");
    auto payload = call.arg<std::string>("payload");
    shell::App& app = call.app();
    const auto labels = app.windows().labels();
    std::uint32_t count = 0;
    std::size_t pos = 0;
    // One application-wide emit per session window; a refused emit is simply not counted.
    while (next_session_window_label(labels, pos)) {
        try {
            app.emit(event, ojson(payload));
            ++count;
        } catch (const std::exception&) {
        }
    }
    return count;
}

}  // namespace

static const shell::Register kRegister{{
    {"emit_to_window", emit_to_window},
    {"broadcast_to_session_windows", broadcast_to_session_windows},
}};

}  // namespace varnel::commands::window
