// Gemini providers: the user's list in `.varnel/gemini_providers.json`, and switching the Gemini
// CLI between its own OAuth sign-in and a provider's API key through `.gemini/.env` and
// `.gemini/settings.json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/provider_common/connection_test.hpp"
#include "support/json.hpp"

namespace varnel::commands::gemini {

struct GeminiProviderConfig {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> websiteUrl;
    std::optional<std::string> category;
    std::map<std::string, std::string> env;
    std::optional<bool> isOfficial;
    std::optional<bool> isPartner;
    std::optional<std::int64_t> createdAt;
};
VARNEL_RECORD(GeminiProviderConfig, id, name, description, websiteUrl, category, env, isOfficial, isPartner, createdAt)

struct CurrentGeminiProviderConfig {
    std::map<std::string, std::string> env;
    json settings;
    std::optional<std::string> apiKey;
    std::optional<std::string> baseUrl;
    std::optional<std::string> model;
    std::optional<std::string> selectedAuthType;
};
VARNEL_RECORD(CurrentGeminiProviderConfig, env, settings, apiKey, baseUrl, model, selectedAuthType)

enum class GeminiAuthMode { OAuth, ApiKey };

// OAuth when the record is official (`isOfficial`, or `category` "official"), API key when `env`
// names a base URL or a key, OAuth otherwise.
GeminiAuthMode choose_auth_mode(const GeminiProviderConfig& config);

// ---- the list ----
std::vector<GeminiProviderConfig> get_gemini_provider_presets();
std::string add_gemini_provider_config(const GeminiProviderConfig& config);
std::string update_gemini_provider_config(const GeminiProviderConfig& config);
std::string delete_gemini_provider_config(const std::string& id);

// ---- the Gemini CLI's files ----
std::string switch_gemini_provider(const GeminiProviderConfig& config);
std::string clear_gemini_provider_config();
CurrentGeminiProviderConfig get_current_gemini_provider_config();
std::string test_gemini_provider_connection(
    const std::string& base_url, const std::optional<std::string>& api_key,
    std::chrono::milliseconds timeout = provider_common::kConnectionTestTimeout);

// The address the connection test asks: the base URL without trailing "/", its API version
// ("/v1beta", the one the Gemini CLI calls, when the URL names none), then "/models".
std::string gemini_models_url(const std::string& base_url);

}  // namespace varnel::commands::gemini
