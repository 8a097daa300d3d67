// What the user's own Codex configuration selects, as far as a run or a converted session needs it:
// the model provider `config.toml` names (the CLI's default "openai" when none), the variable that
// provider's table tells the CLI to read its key from, and the key `auth.json` holds for it.
#pragma once

#include <optional>
#include <string>

namespace varnel::commands::codex {

inline constexpr const char* kDefaultModelProvider = "openai";

struct CodexUserConfig {
    std::string model_provider = kDefaultModelProvider;
    std::optional<std::string> model;
    std::optional<std::string> env_key;   // `env_key` of [model_providers.<model_provider>]
    std::optional<std::string> auth_key;  // auth.json's entry named env_key, else its first key field
};

// The selection in the given texts (either may be empty). Never fails: what does not parse counts
// as not given.
CodexUserConfig codex_user_config_from(const std::string& config_toml, const std::string& auth_json);
// The same, read from ~/.codex/config.toml and ~/.codex/auth.json.
CodexUserConfig read_codex_user_config();

}  // namespace varnel::commands::codex
