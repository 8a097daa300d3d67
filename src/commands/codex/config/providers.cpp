// The Codex provider list in `.codex/providers.json`, on the shared provider-list mechanism.
#include "commands/codex/paths.hpp"
#include "commands/codex/config/provider.hpp"
#include "commands/provider/provider_list.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::codex {

namespace {

const provider::ProviderList<CodexProviderConfig>& codex_list() {
    static const provider::ProviderList<CodexProviderConfig> list(provider::ListSpec<CodexProviderConfig>{
        .path = codex_providers_path,
        .texts =
            {
                .read_failed = "Failed to read providers.json: ",
                .parse_failed = "Failed to parse providers.json: ",
                .serialize_failed = "Failed to serialize providers: ",
                .write_failed = "Failed to write providers.json: ",
                .create_dir_failed = "Failed to create directory: ",
                .exists = [](const std::string& id) { return "Provider with ID '" + id + "' already exists"; },
                .not_found = [](const std::string& id) { return "Provider with ID '" + id + "' not found"; },
                .added = [](const std::string& name) { return "Successfully added Codex provider: " + name; },
                .updated = [](const std::string& name) { return "Successfully updated Codex provider: " + name; },
                .deleted = [](const std::string& id, const std::string&) {
                    return "Successfully deleted Codex provider: " + id;
                },
            },
        .blank_file_is_empty = false,
        .delete_removes_all = true,
        .create_folder_on_add = true,
        .log_target = "varnel::commands::codex::config",
        .log_prefix = "[Codex Provider]",
    });
    return list;
}

}  // namespace

std::vector<CodexProviderConfig> get_codex_provider_presets() { return codex_list().list(); }
std::string add_codex_provider_config(const CodexProviderConfig& config) { return codex_list().add(config); }
std::string update_codex_provider_config(const CodexProviderConfig& config) { return codex_list().update(config); }
std::string delete_codex_provider_config(const std::string& id) { return codex_list().remove(id); }

namespace {

const shell::Register kRegister{{
    {"get_codex_provider_presets",
     [](shell::Call&) -> ojson { return support::json::write(get_codex_provider_presets()); }},
    {"add_codex_provider_config",
     [](shell::Call& call) -> ojson { return add_codex_provider_config(call.arg<CodexProviderConfig>("config")); }},
    {"update_codex_provider_config",
     [](shell::Call& call) -> ojson { return update_codex_provider_config(call.arg<CodexProviderConfig>("config")); }},
    {"delete_codex_provider_config",
     [](shell::Call& call) -> ojson { return delete_codex_provider_config(call.arg<std::string>("id")); }},
}};

}  // namespace

}  // namespace varnel::commands::codex
