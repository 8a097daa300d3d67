// Start-up: the application configuration, the setup hook and the main window's close handling.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/window_host.hpp"

namespace varnel::main {

inline constexpr const char* kProductName = "Varnel";
inline constexpr const char* kVersion = VARNEL_VERSION;  // CMake's project version
inline constexpr const char* kIdentifier = "tolvern.app";
inline constexpr const char* kDescription = "Varnel - Professional desktop application and toolkit for AI CLI";
inline constexpr const char* kSessionWindowPrefix = "session-window-";

// The one window of the configuration: created hidden, shown by the setup hook.
shell::WindowOptions main_window_options();

// The one-time initialisation of the running application. Throws varnel::Error with the message
// that ends start-up ("Failed to initialize database: <cause>", or the data folder's own message).
void setup_app(shell::App& app);

// The window-event handler: on the close request of "main", closes every session window.
void on_main_window_event(shell::App& app, const std::string& label);

// The folders whose left-over temporaries (of writes killed midway) the start sweeps: the data
// folder, the tools' folders, the session-record folders under them, the folders of the projects
// the tools know (and their `.claude`), and the folders that linked settings files point into.
std::vector<std::filesystem::path> temporary_folders();
// Sweep them; returns how many files were removed.
std::size_t sweep_left_over_temporaries();

// How long the setup hook waits before showing the main window.
inline int g_show_main_window_delay_ms = 800;

}  // namespace varnel::main
