// Session windows (extra top-level windows showing one session each) and the relay of named
// events between windows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::window {

// A window is a session window exactly when its label starts with this prefix; the rest is the
// page's tab id.
inline constexpr std::string_view kSessionWindowPrefix = "session-window-";

bool is_session_window_label(std::string_view label);
std::string session_window_label(std::string_view tab_id);

struct CreateSessionWindowParams {
    std::string tab_id;
    std::optional<std::string> session_id;
    std::optional<std::string> project_path;
    std::string title;
    std::optional<std::string> engine;
    // The folder under ~/.claude/projects that holds a Claude session's files, when it is not the
    // one today's CLI names after the path (a session written under an older folder naming). Read
    // only from the object form of the params (`project_id`), so the five-element array form stays
    // as it is.
    std::optional<std::string> project_id;
};
VARNEL_RECORD(CreateSessionWindowParams, tab_id, session_id, project_path, title, engine)

struct WindowCreationResult {
    std::string window_label;
    bool success = true;
};
VARNEL_RECORD(WindowCreationResult, window_label, success)

// Every byte except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// "/?window=session&tab_id=<tab>[&session_id=<id>][&project_path=<encoded>][&engine=<engine>]
// [&project_id=<encoded>]"; only the project path and the project id are encoded.
std::string session_window_url(const CreateSessionWindowParams& params);

// One step over a list of window labels: the next session-window label at or after `pos`
// (advancing `pos` past it), or nullopt when the list is exhausted.
std::optional<std::string> next_session_window_label(const std::vector<std::string>& labels, std::size_t& pos);

}  // namespace varnel::commands::window
