/*
 * Decides whether a page in a given window may call one of the shell's own operations. granted()
 * lists the operation names, build() turns them into a table of grants and HTTP scopes, and
 * check_permission() looks a call up there, matching labels with label_matches(). A name without a
 * grant is refused, so a new operation must be listed in granted() before a page can use it. The
 * opener's address test stands apart from the table.
 */
#include "shell/permissions.hpp"

#include "support/text.hpp"

namespace varnel::shell {

namespace {

struct FacilityGrants {
    const char* facility;
    std::vector<const char*> operations;
};

// Every operation granted to the main window and to every session window.
const std::vector<FacilityGrants>& granted() {
    static const std::vector<FacilityGrants> g = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
          "webview_size"}},
        {"window",
         {"available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "set_focus",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_position",
          "set_resizable",
          "set_size",
          "set_title",
          "show",
          "start_dragging",
          "theme",
          "title",
          "unmaximize",
          "unminimize"}},
        {"dialog", {"ask", "confirm", "message", "open", "save"}},
        {"fs", {"read_text_file", "write_text_file"}},
        {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
        {"process", {"exit", "restart"}},
        {"opener", {"open"}},
    };
    return g;
}

WindowPermissionTable build() {
    WindowPermissionTable t;
    OperationGrant base;
    // webview_patterns stays empty and local_origin stays true, so these grants match by window
    // label alone and only for calls with a local origin.
    base.window_patterns = {"main", "session-window-*"};
    for (const auto& f : granted()) {
        for (const char* op : f.operations) {
            // Facility "window" and operation "set_title" give "plugin:window|set_title", the
            // exact key that check_permission() looks up.
            std::string name = std::string("plugin:") + f.facility + "|" + op;
            std::size_t copies = 1;
            if (std::string_view(f.facility) == "event") copies = 3;
            if (name == "plugin:window|is_maximized" || name == "plugin:opener|open") copies = 2;
            // The copies are identical, and check_permission() answers the same for one as for
            // three: allowed is set again and a scope is listed once.
            t.allowed[name] = std::vector<OperationGrant>(copies, base);
        }
    }
    // The HTTP operations admit every http and https address.
    const char* http_ops[] = {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"};
    // Must run after the loop above, because it writes scope ids into grants made there: 1 for
    // fetch up to 4 for fetch_send. The bound has to equal the length of http_ops.
    for (std::uint64_t i = 0; i < 4; ++i) {
        OperationScope s;
        s.allow = {json{{"url", "https://*:*"}}, json{{"url", "http://*:*"}}};
        t.scopes[i + 1] = s;
        for (auto& g : t.allowed[std::string("plugin:http|") + http_ops[i]]) g.scope = i + 1;
    }
    return t;
}

}  // namespace

const WindowPermissionTable& permission_table() {
    static const WindowPermissionTable t = build();
    return t;
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative wildcard match with backtracking to the last '*'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star takes nothing at first. star keeps its place in the pattern and mark the
            // label position where its run ends, so that a later mismatch can resume from here.
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the star takes one more character and matching restarts behind it. For
            // "session-window-*" and "session-window-12" this happens for the 1 and then the 2,
            // which uses up the label, and the pattern matches.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern characters still left here mean that the label was too short, as "mai" is for
    // "main".
    return p == pattern.size();
}

bool is_shell_operation(std::string_view name) {
    return name.substr(0, 7) == "plugin:";
}

CheckResult check_permission(std::string_view operation, std::string_view window_label, std::string_view webview_label,
                             bool local_origin) {
    CheckResult r;
    const auto& t = permission_table();
    std::string op(operation);
    // A name in denied is refused for every window before any grant is read; build() leaves that
    // map empty.
    if (t.denied.count(op)) return r;
    auto it = t.allowed.find(op);
    if (it == t.allowed.end()) return r;
    for (const auto& g : it->second) {
        if (g.local_origin != local_origin) continue;
        bool match = false;
        for (const auto& p : g.webview_patterns) match = match || label_matches(p, webview_label);
        for (const auto& p : g.window_patterns) match = match || label_matches(p, window_label);
        if (!match) continue;
        r.allowed = true;
        if (g.scope) {
            // The pointer refers into the static table, so it stays valid after this call returns.
            // at() throws if a grant names a scope id that the table lacks.
            const OperationScope* s = &t.scopes.at(*g.scope);
            if (std::find(r.scopes.begin(), r.scopes.end(), s) == r.scopes.end()) r.scopes.push_back(s);
        }
    }
    return r;
}

bool opener_accepts(std::string_view url) {
    static const support::text::Regex re(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    // The word run gives back a character when the final part needs one, so "tel:12" passes and
    // "tel:1" does not.
    return re.search(url);
}

}  // namespace varnel::shell
