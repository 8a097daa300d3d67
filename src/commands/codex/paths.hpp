// Codex's folder `.codex` under the home folder and the files in it that the program edits. The
// routines build paths only; none tests or creates anything.
#pragma once

#include <filesystem>

namespace varnel::commands::codex {

// Throws varnel::Error("Cannot get home directory") when the home folder cannot be determined.
std::filesystem::path codex_dir();
std::filesystem::path codex_providers_path();
std::filesystem::path codex_auth_path();
std::filesystem::path codex_config_path();

}  // namespace varnel::commands::codex
