// The application's Gemini settings (`~/.varnel/gemini.json`), the built-in model list, the
// Gemini CLI's folder and its global `GEMINI.md` system prompt.
#pragma once

#include <filesystem>
#include <vector>

#include "commands/gemini/types.hpp"

namespace varnel::commands::gemini {

// <home>/.gemini (not created). Throws varnel::Error("Failed to get home directory").
std::filesystem::path gemini_dir();
// <home>/.varnel/gemini.json (not created). Same failure.
std::filesystem::path gemini_config_path();

// The settings: defaults when the file is missing. Throws varnel::Error "Failed to read Gemini
// config: ..." or "Failed to parse Gemini config: ...".
GeminiConfig load_gemini_config();
// Replaces the file whole (atomically, mode 0600: it may hold a key). Writers take turns.
void save_gemini_config(const GeminiConfig& config);

// The pretty text written to gemini.json.
std::string gemini_config_file_text(const GeminiConfig& config);

const std::vector<GeminiModelInfo>& gemini_models();

}  // namespace varnel::commands::gemini
