// The fixed answers and the check behind the permission commands.
#pragma once

#include "commands/permission_config/execution_config.hpp"
#include "support/json.hpp"

namespace varnel::commands::permission_config {

// Preset id → {config, description, name}, members in ascending key order.
json permission_presets();
// {"all_tools", "development_tools", "safe_tools"}.
json available_tools();
// {"errors", "valid", "warnings"}: conflicts between the two tool lists make it invalid;
// dangerous skip and write tools in read-only mode only warn.
json validate_permissions(const ClaudePermissionConfig& config);

}  // namespace varnel::commands::permission_config
