/*
 * Keeps the windows' last size, position and flags in one JSON file, as an object with one entry
 * per window label. Loading checks each entry separately and skips those that do not fit, while
 * saving reads the file again, replaces one entry and writes the whole object back. Standard
 * exceptions in either direction are logged and not passed on, so a window can open or close
 * without its state.
 */
#include "shell/gtk_window_state.hpp"

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::shell::gtk {

static constexpr std::string_view kLogTarget = "varnel::shell::gtk_window_state";

namespace {

json to_json(const SavedWindowState& s) {
    json j = {{"width", s.width},     {"height", s.height},           {"maximized", s.maximized},
              {"visible", s.visible}, {"decorations", s.decorations}, {"fullscreen", s.fullscreen}};
    // The position is written as a pair or left out; from_json likewise ignores a lone coordinate.
    if (s.x && s.y) {
        j["x"] = *s.x;
        j["y"] = *s.y;
    }
    return j;
}

std::optional<SavedWindowState> from_json(const json& j) {
    if (!j.is_object()) return std::nullopt;
    // Checking contains first matters because operator[] on a const object requires the key to
    // exist. A number written as 800.0 is not an integer here and rejects the entry.
    auto whole = [&](const char* k) { return j.contains(k) && j[k].is_number_integer(); };
    auto flag = [&](const char* k) { return j.contains(k) && j[k].is_boolean(); };
    if (!whole("width") || !whole("height") || !flag("maximized") || !flag("visible") || !flag("decorations") ||
        !flag("fullscreen"))
        return std::nullopt;
    SavedWindowState s;
    s.width = j["width"].get<int>();
    s.height = j["height"].get<int>();
    if (s.width <= 0 || s.height <= 0) return std::nullopt;
    if (whole("x") && whole("y")) {
        s.x = j["x"].get<int>();
        s.y = j["y"].get<int>();
    }
    s.maximized = j["maximized"].get<bool>();
    s.visible = j["visible"].get<bool>();
    s.decorations = j["decorations"].get<bool>();
    s.fullscreen = j["fullscreen"].get<bool>();
    return s;
}

json read_all(const std::filesystem::path& file) {
    // Reading stands outside the try block, so its exceptions reach the caller. save_window_state
    // then gives up before writing over a file it could not read.
    auto text = support::files::read_file_if_exists(file);
    if (!text) return json::object();
    try {
        json j = support::json::parse(*text);
        if (j.is_object()) return j;
    } catch (const std::exception& e) {
        LOG_WARN("ignoring unreadable window state {}: {}", file.string(), e.what());
    }
    return json::object();
}

}  // namespace

std::map<std::string, SavedWindowState> load_window_states(const std::filesystem::path& file) {
    std::map<std::string, SavedWindowState> out;
    json all;
    try {
        all = read_all(file);
    } catch (const std::exception& e) {
        LOG_WARN("cannot read window state {}: {}", file.string(), e.what());
        return out;
    }
    for (auto it = all.begin(); it != all.end(); ++it)
        if (auto s = from_json(it.value())) out.emplace(it.key(), *s);
    return out;
}

void save_window_state(const std::filesystem::path& file, const std::string& label, const SavedWindowState& state) {
    try {
        json all = read_all(file);
        // Other labels' entries are carried over as they were read, including any that from_json
        // would refuse.
        all[label] = to_json(state);
        support::files::create_dirs(file.parent_path());
        support::files::atomic_write(file, support::json::pretty(all));
    } catch (const std::exception& e) {
        LOG_WARN("cannot save window state of {}: {}", label, e.what());
    }
}

}  // namespace varnel::shell::gtk
