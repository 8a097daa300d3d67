/*
 * Picks the model provider, the model and the key out of the texts of config.toml and auth.json.
 * The provider is settled first, because it names the table that holds env_key, and env_key in
 * turn names the auth.json entry tried first. read_codex_user_config just fetches the two files
 * and passes their texts on.
 */
#include "commands/codex/config/user_config.hpp"

#include <toml++/toml.h>

#include "commands/codex/paths.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace varnel::commands::codex {

CodexUserConfig codex_user_config_from(const std::string& config_toml, const std::string& auth_json) {
    CodexUserConfig out;
    try {
        const toml::table config = toml::parse(config_toml);
        if (auto provider = config["model_provider"].value<std::string>(); provider && !provider->empty())
            out.model_provider = *provider;
        out.model = config["model"].value<std::string>();
        if (auto env_key = config["model_providers"][out.model_provider]["env_key"].value<std::string>();
            env_key && !env_key->empty())
            out.env_key = env_key;
    } catch (const std::exception&) {
    }
    // A separate try, so that the key is still looked up when config.toml does not parse.
    try {
        const json auth = support::json::parse(auth_json);
        if (auth.is_object()) {
            auto text = [&](const std::string& key) -> std::optional<std::string> {
                auto it = auth.find(key);
                if (it == auth.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
                    return std::nullopt;
                return it->get<std::string>();
            };
            if (out.env_key) out.auth_key = text(*out.env_key);
            for (const char* field : {"OPENAI_API_KEY", "OPENAI_KEY", "API_KEY"})
                if (!out.auth_key) out.auth_key = text(field);
        }
    } catch (const std::exception&) {
    }
    return out;
}

CodexUserConfig read_codex_user_config() {
    std::string config, auth;
    // A missing file gives empty text. A failed read of the config also skips auth.json, and both
    // then count as not given.
    try {
        config = support::files::read_file_if_exists(codex_config_path()).value_or("");
        auth = support::files::read_file_if_exists(codex_auth_path()).value_or("");
    } catch (const std::exception&) {
    }
    return codex_user_config_from(config, auth);
}

}  // namespace varnel::commands::codex
