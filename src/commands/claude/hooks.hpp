// The `hooks` value of Claude's settings files in the user, project and local scopes, and the
// shell syntax check of a hook command.
#pragma once

#include <optional>
#include <string>

#include "support/json.hpp"

namespace varnel::commands::claude {

// The `hooks` value of the scope's settings file ("user", "project" or "local"; the two project
// scopes need `project_path`), or an empty object when the file or the key is missing. Creates
// nothing for the project scopes. Throws varnel::Error with the command's messages.
json get_hooks_config_body(const std::string& scope, const std::optional<std::string>& project_path);

// Replaces the `hooks` key of the scope's settings file, keeping every other key.
std::string update_hooks_config(const std::string& scope, const json& hooks,
                                const std::optional<std::string>& project_path);

// Parses the command with `bash -n -c` without running it: {"message": ..., "valid": ...}.
json validate_hook_command(const std::string& command);

}  // namespace varnel::commands::claude
