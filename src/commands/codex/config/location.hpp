// The Codex CLI location commands (validate, pin, unpin, resolve, availability) and the
// availability check's list of fallback places to try.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/cli_location/cli_location.hpp"

namespace varnel::commands::codex {

inline constexpr cli_location::CliTool kCodexTool{
    "codex", "codex_binary_path", "Codex", "Codex CLI", "varnel::commands::codex::config", false, "codex"};

inline constexpr const char* kCodexNotFound = "Codex CLI not found. Please set CODEX_PATH or install codex CLI";

// The login shell's PATH (`$SHELL -l -c 'echo $PATH'`), else a PATH built from the usual
// folders under `home`; nullopt without a home folder.
std::optional<std::string> codex_login_shell_path(const std::optional<std::string>& home);
// `npm config get prefix` run with the login-shell PATH, else the first existing of
// <home>/.npm-global, /usr/local, /opt/homebrew; nullopt without a home folder.
std::optional<std::string> codex_npm_prefix(const std::optional<std::string>& home);
// Where check_codex_availability looks when detection finds nothing that works, in order.
std::vector<std::string> codex_fallback_candidates(const std::optional<std::string>& home);

}  // namespace varnel::commands::codex
