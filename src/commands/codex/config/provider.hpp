// Codex providers: the user's list in `.codex/providers.json`, and switching one of them into
// Codex's own `config.toml` and `auth.json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/provider_common/connection_test.hpp"
#include "support/json.hpp"

namespace varnel::commands::codex {

struct CodexProviderConfig {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> websiteUrl;
    std::optional<std::string> category;
    json auth;           // entries for auth.json; any JSON value
    std::string config;  // a TOML document merged into config.toml
    std::optional<bool> isOfficial;
    std::optional<bool> isPartner;
    std::optional<std::int64_t> createdAt;
};
VARNEL_RECORD(CodexProviderConfig, id, name, description, websiteUrl, category, auth, config, isOfficial, isPartner,
              createdAt)

struct CurrentCodexConfig {
    json auth;
    std::string config;
    std::optional<std::string> apiKey;
    std::optional<std::string> baseUrl;
    std::optional<std::string> model;
};
VARNEL_RECORD(CurrentCodexConfig, auth, config, apiKey, baseUrl, model)

// ---- the list ----
std::vector<CodexProviderConfig> get_codex_provider_presets();
std::string add_codex_provider_config(const CodexProviderConfig& config);
std::string update_codex_provider_config(const CodexProviderConfig& config);
std::string delete_codex_provider_config(const std::string& id);

// ---- Codex's own files ----
std::string switch_codex_provider(const CodexProviderConfig& config);
CurrentCodexConfig get_current_codex_config();
std::string clear_codex_provider_config();
std::string test_codex_provider_connection(const std::string& base_url, const std::optional<std::string>& api_key,
                                           std::chrono::milliseconds timeout = provider_common::kConnectionTestTimeout);
std::string sync_api_key_to_codex_auth(const std::string& api_key);

// The `config.toml` text after merging a provider's TOML document (blank: none) into an existing
// document, line by line: `model_provider`, `model`, the document's top-level keys (of
// `model_providers`, the providers it defines) and `also_remove` are taken out, the document's
// lines added; comments, order and every other key stay. An edit that would not read back as
// intended is written anew instead (strings in double quotes). Throws the TOML reader's text.
std::string merge_codex_config(const std::string& existing_toml, const std::string& provider_toml,
                               const std::vector<std::vector<std::string>>& also_remove = {});

// The auth.json object after switching to a provider's `auth` (both objects).
json merge_codex_auth(json existing, const json& provider_auth);

}  // namespace varnel::commands::codex
