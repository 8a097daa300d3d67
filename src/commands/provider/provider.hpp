// Claude API providers: the user's list in `.claude/providers.json`, switching one of them into
// Claude's user `settings.json`, clearing it again, and the view of what is active now.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::provider {

struct ProviderConfig {
    std::string id;
    std::string name;
    std::string description;
    std::string base_url;
    std::optional<std::string> auth_token;
    std::optional<std::string> api_key;
    std::optional<std::string> api_key_helper;  // kept in the list; switching builds its own
    std::optional<std::string> model;
    std::optional<bool> enable_auto_api_key_helper;
};
VARNEL_RECORD(ProviderConfig, id, name, description, base_url, auth_token, api_key, api_key_helper, model,
              enable_auto_api_key_helper)

// The provider entries of Claude's user settings as they stand.
struct CurrentConfig {
    std::optional<std::string> anthropic_base_url;
    std::optional<std::string> anthropic_auth_token;
    std::optional<std::string> anthropic_api_key;
    std::optional<std::string> anthropic_api_key_helper;
    std::optional<std::string> anthropic_model;
    std::optional<std::string> anthropic_small_fast_model;
    std::optional<std::string> api_timeout_ms;
    std::optional<std::string> claude_code_disable_nonessential_traffic;
};
VARNEL_RECORD(CurrentConfig, anthropic_base_url, anthropic_auth_token, anthropic_api_key, anthropic_api_key_helper,
              anthropic_model, anthropic_small_fast_model, api_timeout_ms, claude_code_disable_nonessential_traffic)

// The base URL of the official API; other base URLs are third-party providers.
inline constexpr std::string_view kOfficialApiBaseUrl = "https://api.anthropic.com";

// ---- the provider list ----
std::filesystem::path providers_file_path();
std::vector<ProviderConfig> load_provider_configs();
std::string serialize_provider_config_pretty(const std::vector<ProviderConfig>& configs);
void save_provider_configs(const std::vector<ProviderConfig>& configs);

std::vector<ProviderConfig> get_provider_presets();
ProviderConfig get_provider_config(const std::string& id);
std::string add_provider_config(const ProviderConfig& config);
std::string update_provider_config(const ProviderConfig& config);
std::string delete_provider_config(const std::string& id);

// ---- Claude's user settings file, as the provider commands read and write it ----
// `.claude/settings.json` under the home folder; creates `.claude` when missing.
std::filesystem::path provider_settings_path();
// The file's value; a missing file is created holding {"env": {}}.
json read_provider_settings();
void write_provider_settings(const json& settings);

// ---- switching ----
std::string switch_provider_config(const ProviderConfig& config);
std::string clear_provider_config();
CurrentConfig get_current_provider_config();
std::string test_provider_connection(const std::string& base_url);

// The shell command that prints `token`: "echo " and the token as one single-quoted word.
std::string api_key_helper_command(const std::string& token);

}  // namespace varnel::commands::provider
