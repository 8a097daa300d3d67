// The Codex provider list in `.codex/providers.json`, on the shared provider-list mechanism.
#include "commands/codex/config/provider.hpp"
#include "commands/codex/paths.hpp"
#include "commands/provider_common/provider_list.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::codex {

namespace {

// Binds the shared provider-list code to Codex's file, messages and options, and exposes it as
// four functions and four shell commands. The list object is a local static, built on the first
// call and shared by all later ones, so the functions below hold no state and simply forward to
// it. The returned strings are the messages defined here.
const provider_common::ProviderList<CodexProviderConfig>& codex_list() {
    static const provider_common::ProviderList<CodexProviderConfig> list(provider_common::ListSpec<CodexProviderConfig>{
        .path = codex_providers_path,
        .texts = provider_common::english_failure_texts(
            [](const std::string& name) { return "Successfully added Codex provider: " + name; },
            [](const std::string& name) { return "Successfully updated Codex provider: " + name; },
            [](const std::string& id) { return "Successfully deleted Codex provider: " + id; }),
        .blank_file_is_empty = false,
        .delete_removes_all = true,
        .create_folder_on_add = true,
        .log_target = "varnel::commands::codex::config",
        .log_prefix = "[Codex Provider]",
    });
    return list;
}

}  // namespace

std::vector<CodexProviderConfig> get_codex_provider_presets() {
    return codex_list().list();
}
std::string add_codex_provider_config(const CodexProviderConfig& config) {
    return codex_list().add(config);
}
std::string update_codex_provider_config(const CodexProviderConfig& config) {
    return codex_list().update(config);
}
std::string delete_codex_provider_config(const std::string& id) {
    return codex_list().remove(id);
}

namespace {

// The four functions are passed in the same order as the command names above them. Add and update
// have the same signature, so swapping those two would still compile and would bind each command
// to the other's action.
const shell::Register kRegister = provider_common::register_list_commands<CodexProviderConfig>(
    {
        .list = "get_codex_provider_presets",
        .add = "add_codex_provider_config",
        .update = "update_codex_provider_config",
        .remove = "delete_codex_provider_config",
    },
    get_codex_provider_presets, add_codex_provider_config, update_codex_provider_config, delete_codex_provider_config);

}  // namespace

}  // namespace varnel::commands::codex
