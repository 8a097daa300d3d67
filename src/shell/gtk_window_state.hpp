// Saved window geometry and state, kept per window label in ".window-state.json" in the
// application data folder, so windows reopen as they were left.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace varnel::shell::gtk {

struct SavedWindowState {
    int width = 0, height = 0;  // the size of the window when neither maximized nor full screen
    std::optional<int> x, y;    // position on the screen, when the window system tells it
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool fullscreen = false;
};

inline constexpr const char* kWindowStateFile = ".window-state.json";

// Every saved window by label; an unreadable or malformed file counts as empty, and entries
// that do not have the expected shape are skipped.
std::map<std::string, SavedWindowState> load_window_states(const std::filesystem::path& file);

// Replace one label's entry, keeping the others (atomic write).
void save_window_state(const std::filesystem::path& file, const std::string& label, const SavedWindowState& state);

}  // namespace varnel::shell::gtk
