// The Claude executable commands: which executable is used, choosing one by hand, going back to
// automatic discovery, and whether Claude Code is installed and which version it has.
#pragma once

#include <optional>
#include <string>

#include "support/json.hpp"

namespace varnel::commands::claude {

struct ClaudeVersionStatus {
    bool is_installed = false;
    std::optional<std::string> version;
    std::string output;
};
VARNEL_RECORD(ClaudeVersionStatus, is_installed, version, output)

// Answer of a `--version` run of a found executable, from its raw output and exit.
ClaudeVersionStatus version_status_from_run(std::string_view out, std::string_view err, bool exited_ok);

}  // namespace varnel::commands::claude
