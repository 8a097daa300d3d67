// The execution and permission commands: read, replace and reset the execution settings,
// ready-made permission presets, tool lists, and a consistency check of a permission record.
#include <algorithm>

#include "commands/permission_config/execution_config.hpp"
#include "commands/permission_config/permission_commands.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::permission_config {

namespace sj = support::json;

namespace {

// The values fill the struct by position. The last two are both bool, so swapping them would still
// compile and would turn auto-approval into the permission skip.
ClaudePermissionConfig preset(std::vector<std::string> allowed, std::vector<std::string> disallowed,
                              PermissionMode mode, bool auto_approve, bool dangerous_skip) {
    return ClaudePermissionConfig{std::move(allowed), std::move(disallowed), mode, auto_approve, dangerous_skip};
}

// Shared by the development preset and available_tools, so a change here alters both answers.
const std::vector<std::string> kDevelopmentTools = {"Bash", "Read", "Write", "Edit"};
// The reading tools of today's CLI (it has no "Search" tool; it searches through Bash, denied here).
const std::vector<std::string> kSafeTools = {"Read"};
// Used by available_tools alone; no preset is built from this list, so a tool added here is
// reported but not granted by a preset.
const std::vector<std::string> kAllTools = {"Bash", "Read", "Write", "Edit", "WebFetch", "Task", "TodoWrite"};

}  // namespace

// The table is rebuilt on each call and nothing is stored: picking a preset takes effect once its
// config is sent back through an update command.
json permission_presets() {
    auto entry = [](const char* name, const char* description, const ClaudePermissionConfig& config) {
        json e = json::object();
        e["name"] = name;
        e["description"] = description;
        e["config"] = json(sj::write(config));  // generic: members in ascending key order
        return e;
    };
    json table = json::object();
    table["development"] = entry("开发模式", "允许所有开发工具，自动接受编辑",
                                 preset(kDevelopmentTools, {}, PermissionMode::AcceptEdits, true, false));
    // Bash and WebFetch are denied by name here, not merely left out of the allowed list. The
    // other presets pass an empty denied list.
    table["safe"] = entry("安全模式", "只允许读取操作，禁用危险工具",
                          preset(kSafeTools, {"Bash", "WebFetch"}, PermissionMode::ReadOnly, false, false));
    table["interactive"] = entry("交互模式", "平衡的权限设置，需要确认编辑",
                                 preset({"Read", "Write", "Edit"}, {}, PermissionMode::Interactive, false, false));
    // Shares its mode with the interactive preset. What sets it apart is the pair of empty lists
    // and the last flag, which turns the permission skip on.
    table["legacy"] =
        entry("向后兼容", "保持原有的权限跳过行为", preset({}, {}, PermissionMode::Interactive, false, true));
    return table;
}

json available_tools() {
    json out = json::object();
    out["development_tools"] = kDevelopmentTools;
    out["safe_tools"] = kSafeTools;
    out["all_tools"] = kAllTools;
    return out;
}

// Names are compared exactly, including case. With allowed {"Bash", "Read", "Bash"} and denied
// {"Bash"}, the conflicts are {"Bash"}, so the answer has valid false and one error naming Bash
// once.
json validate_permissions(const ClaudePermissionConfig& config) {
    std::vector<std::string> conflicts;
    for (const auto& name : config.allowed_tools) {
        bool denied = std::find(config.disallowed_tools.begin(), config.disallowed_tools.end(), name) !=
                      config.disallowed_tools.end();
        // The second search keeps a name that is allowed twice from being reported twice.
        // Conflicts stay in the order of the allowed list.
        if (denied && std::find(conflicts.begin(), conflicts.end(), name) == conflicts.end()) conflicts.push_back(name);
    }
    json errors = json::array(), warnings = json::array();
    if (!conflicts.empty()) {
        std::string joined;
        // The separator goes before each name except the first, so two conflicts read "Bash, Edit"
        // and one reads "Bash".
        for (std::size_t i = 0; i < conflicts.size(); ++i) joined += (i ? ", " : "") + conflicts[i];
        errors.push_back("工具冲突: " + joined + " 同时在允许和禁止列表中");
    }
    if (config.enable_dangerous_skip) warnings.push_back("已启用危险权限跳过模式，这会绕过所有安全检查");
    auto allows = [&](const char* n) {
        return std::find(config.allowed_tools.begin(), config.allowed_tools.end(), n) != config.allowed_tools.end();
    };
    // One warning covers both tools, so allowing Write and Edit together still adds a single
    // entry.
    if (config.permission_mode == PermissionMode::ReadOnly && (allows("Write") || allows("Edit")))
        warnings.push_back("只读模式下允许写入工具可能导致冲突");
    json out = json::object();
    // Validity rests on conflicts alone; a config can carry warnings and still be valid.
    out["valid"] = conflicts.empty();
    out["errors"] = std::move(errors);
    out["warnings"] = std::move(warnings);
    return out;
}

namespace {

ojson get_claude_execution_config(shell::Call&) {
    return sj::write(load_claude_execution_config());
}

// Replaces the whole stored config. The argument is decoded first, so if decoding throws, nothing
// has been saved.
ojson update_claude_execution_config(shell::Call& call) {
    auto config = call.arg<ClaudeExecutionConfig>("config");
    save_claude_execution_config(config);
    return nullptr;
}

// Resetting writes the defaults out as the new stored config.
ojson reset_claude_execution_config(shell::Call&) {
    save_claude_execution_config(default_execution_config());
    return nullptr;
}

ojson get_claude_permission_config(shell::Call&) {
    return sj::write(load_claude_execution_config().permissions);
}

// Loads the full config, swaps in the new permissions and saves it, so the other execution
// settings keep their stored values.
ojson update_claude_permission_config(shell::Call& call) {
    auto permissions = call.arg<ClaudePermissionConfig>("permissionConfig");
    auto config = load_claude_execution_config();
    config.permissions = std::move(permissions);
    save_claude_execution_config(config);
    return nullptr;
}

ojson get_permission_presets(shell::Call&) {
    return ojson(permission_presets());
}

ojson get_available_tools(shell::Call&) {
    return ojson(available_tools());
}

// Judges the config passed in and neither reads nor changes the stored one, so a config can be
// checked before it is saved.
ojson validate_permission_config(shell::Call& call) {
    auto config = call.arg<ClaudePermissionConfig>("config");
    return ojson(validate_permissions(config));
}

// A namespace-scope object, so its constructor runs during static initialization. The strings are
// the command names callers use, and renaming one breaks them.
const shell::Register kRegister{{
    {"get_claude_execution_config", get_claude_execution_config},
    {"update_claude_execution_config", update_claude_execution_config},
    {"reset_claude_execution_config", reset_claude_execution_config},
    {"get_claude_permission_config", get_claude_permission_config},
    {"update_claude_permission_config", update_claude_permission_config},
    {"get_permission_presets", get_permission_presets},
    {"get_available_tools", get_available_tools},
    {"validate_permission_config", validate_permission_config},
}};

}  // namespace

}  // namespace varnel::commands::permission_config
