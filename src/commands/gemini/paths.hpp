// Gemini's folder `.gemini` under the home folder, the files in it that the program edits, and
// the program's own Gemini files in `.varnel`. The routines build paths only.
#pragma once

#include <filesystem>

namespace varnel::commands::gemini {

// Each throws varnel::Error("Failed to get home directory") when the home folder cannot be
// determined.
std::filesystem::path gemini_dir();
std::filesystem::path gemini_env_path();
std::filesystem::path gemini_settings_path();
// `gemini_providers.json` in `.varnel`.
std::filesystem::path gemini_providers_path();

}  // namespace varnel::commands::gemini
