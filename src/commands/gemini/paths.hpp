// The files the Gemini provider commands edit: `.env` and `settings.json` in the Gemini CLI's
// folder (`gemini_dir`), and the provider list in `.varnel`. The routines build paths only.
#pragma once

#include <filesystem>

#include "commands/gemini/config.hpp"

namespace varnel::commands::gemini {

// Each throws varnel::Error("Failed to get home directory") when the home folder cannot be
// determined.
std::filesystem::path gemini_env_path();
std::filesystem::path gemini_settings_path();
// `gemini_providers.json` in `.varnel`, beside `gemini.json`.
std::filesystem::path gemini_providers_path();

}  // namespace varnel::commands::gemini
