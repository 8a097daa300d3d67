// The window permission table: which of the shell's own operations a page may call, from which
// windows. The application's commands are not in it and are never checked against it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace varnel::shell {

struct OperationScope {
    std::vector<json> allow;
    std::vector<json> deny;
};

struct OperationGrant {
    std::vector<std::string> window_patterns;   // "main", "session-window-*"
    std::vector<std::string> webview_patterns;  // empty
    bool local_origin = true;                   // the application's own pages
    std::optional<std::uint64_t> scope;
};

struct WindowPermissionTable {
    std::map<std::string, std::vector<OperationGrant>> allowed;  // "plugin:window|set_title" -> grants
    std::map<std::string, std::vector<OperationGrant>> denied;
    std::map<std::uint64_t, OperationScope> scopes;
    std::map<std::string, OperationScope> facility_scopes;
};

// The constant table, built once.
const WindowPermissionTable& permission_table();

// Whole-label match of a pattern where '*' stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// Is `operation` (e.g. "plugin:window|set_title") a name of the shell's own operations?
bool is_shell_operation(std::string_view name);

struct CheckResult {
    bool allowed = false;
    std::vector<const OperationScope*> scopes;
};

// The check for one call; a refusal's message is "Command <name> not allowed by ACL".
CheckResult check_permission(std::string_view operation, std::string_view window_label, std::string_view webview_label,
                             bool local_origin);

// Does the default opener accept this address? ("mailto:", "tel:", "http://", "https://" then a
// word character and at least one more character.)
bool opener_accepts(std::string_view url);

}  // namespace varnel::shell
