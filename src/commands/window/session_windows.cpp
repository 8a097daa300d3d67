/*
 * Opens, focuses, closes and lists the extra windows that show one session each. No record of open
 * windows is kept here: a label is built from the tab id, and the commands ask the window host
 * what exists. Creation turns the request into a label, then a URL, then a window; listing filters
 * the host's labels through the same stepper as the relay's broadcast. Handlers report failure by
 * throwing, which the dispatcher turns into an error answer.
 */
#include "commands/window/window.hpp"

#include "shell/invoke.hpp"
#include "support/log.hpp"

namespace varnel::commands::window {

static constexpr std::string_view kLogTarget = "varnel::commands::window::session_windows";

bool is_session_window_label(std::string_view label) {
    return label.starts_with(kSessionWindowPrefix);
}

std::string session_window_label(std::string_view tab_id) {
    return std::string(kSessionWindowPrefix) + std::string(tab_id);
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The byte must be unsigned: where char is signed, a UTF-8 byte above 0x7F would be negative
    // and index outside kHex. For example '/' (0x2F) gives 2 and 15, so "%2F", and a two-byte
    // character gives two escapes.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// An absent optional drops its key, while a present but empty one keeps the key with no value. Tab
// "t1" with path "/a b" gives "/?window=session&tab_id=t1&project_path=%2Fa%20b".
std::string session_window_url(const CreateSessionWindowParams& p) {
    std::string query = "window=session&tab_id=" + p.tab_id;
    if (p.session_id) query += "&session_id=" + *p.session_id;
    if (p.project_path) query += "&project_path=" + percent_encode(*p.project_path);
    if (p.engine) query += "&engine=" + *p.engine;
    if (p.project_id) query += "&project_id=" + percent_encode(*p.project_id);
    return "/?" + query;
}

std::optional<std::string> next_session_window_label(const std::vector<std::string>& labels, std::size_t& pos) {
    while (pos < labels.size()) {
        // Advancing before the test lets the next call resume after the label returned; otherwise
        // callers' loops would never end. With {"main", "session-window-a"} and pos 0, the second
        // label comes back and pos is 2.
        const std::string& label = labels[pos++];
        if (is_session_window_label(label)) return label;
    }
    return std::nullopt;
}

namespace {

// Returning a std::string makes "literal" + what(e) a concatenation; two plain char pointers
// cannot be added.
std::string what(const std::exception& e) {
    return e.what();
}

ojson create_session_window(shell::Call& call) {
    auto params = call.arg<CreateSessionWindowParams>("params");
    // The record's field list leaves out project_id, so it is picked from the raw object by hand.
    // A value that is not a string is ignored.
    if (const auto& raw = call.raw_args(); raw.is_object() && raw.contains("params") && raw["params"].is_object()) {
        const auto& p = raw["params"];
        if (p.contains("project_id") && p["project_id"].is_string())
            params.project_id = p["project_id"].get<std::string>();
    }
    shell::WindowHost& windows = call.app().windows();
    const std::string label = session_window_label(params.tab_id);

    // One window per tab: a known label only gets focus, whatever else the request says.
    if (windows.exists(label)) {
        try {
            windows.focus(label);
        } catch (const std::exception& e) {
            throw varnel::Error("Failed to focus window: " + what(e));
        }
        return support::json::write(WindowCreationResult{label, true});
    }

    const std::string url = session_window_url(params);
    LOG_INFO("[Window] Creating session window: {} with URL: {}", label, url);

    shell::WindowOptions opts;
    opts.label = label;
    opts.url = url;
    opts.title = params.title;
    opts.width = 1000;
    opts.height = 700;
    opts.min_width = 600;
    opts.min_height = 400;
    opts.center = true;
    opts.resizable = true;
    opts.decorations = false;
    opts.visible = true;
    opts.focus = true;
    try {
        windows.create(opts);
    } catch (const std::exception& e) {
        throw varnel::Error("Failed to create window: " + what(e));
    }
    try {
        windows.focus(label);
    } catch (const std::exception& e) {
        throw varnel::Error("Failed to focus new window: " + what(e));
    }
    LOG_INFO("[Window] Session window created successfully: {}", label);
    return support::json::write(WindowCreationResult{label, true});
}

ojson close_session_window(shell::Call& call) {
    auto label = call.arg<std::string>("windowLabel");
    shell::WindowHost& windows = call.app().windows();
    if (!windows.exists(label)) throw varnel::Error("Window not found: " + label);
    try {
        windows.close(label);
    } catch (const std::exception& e) {
        throw varnel::Error("Failed to close window: " + what(e));
    }
    LOG_INFO("[Window] Session window closed: {}", label);
    return nullptr;
}

ojson focus_session_window(shell::Call& call) {
    auto label = call.arg<std::string>("windowLabel");
    shell::WindowHost& windows = call.app().windows();
    if (!windows.exists(label)) throw varnel::Error("Window not found: " + label);
    try {
        windows.focus(label);
    } catch (const std::exception& e) {
        throw varnel::Error("Failed to focus window: " + what(e));
    }
    return nullptr;
}

ojson list_session_windows(shell::Call& call) {
    // A copy of the list, so pos stays a valid index whatever happens to the windows meanwhile.
    const auto labels = call.app().windows().labels();
    // Starts as an array so that no session windows gives [] and not null.
    ojson out = ojson::array();
    std::size_t pos = 0;
    while (auto label = next_session_window_label(labels, pos)) out.push_back(*label);
    return out;
}

}  // namespace

static const shell::Register kRegister{{
    {"create_session_window", create_session_window},
    {"close_session_window", close_session_window},
    {"focus_session_window", focus_session_window},
    {"list_session_windows", list_session_windows},
}};

}  // namespace varnel::commands::window
