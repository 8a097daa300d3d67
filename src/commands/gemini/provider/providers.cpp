// The Gemini provider list in `.varnel/gemini_providers.json`, on the shared provider-list
// mechanism.
#include "commands/gemini/paths.hpp"
#include "commands/gemini/provider/provider.hpp"
#include "commands/provider/provider_list.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::gemini {

namespace {

const provider::ProviderList<GeminiProviderConfig>& gemini_list() {
    static const provider::ProviderList<GeminiProviderConfig> list(provider::ListSpec<GeminiProviderConfig>{
        .path = gemini_providers_path,
        .texts =
            {
                .read_failed = "Failed to read providers.json: ",
                .parse_failed = "Failed to parse providers.json: ",
                .serialize_failed = "Failed to serialize providers: ",
                .write_failed = "Failed to write providers.json: ",
                .create_dir_failed = "Failed to create directory: ",
                .exists = [](const std::string& id) { return "Provider with ID '" + id + "' already exists"; },
                .not_found = [](const std::string& id) { return "Provider with ID '" + id + "' not found"; },
                .added = [](const std::string& name) { return "成功添加 Gemini 供应商: " + name; },
                .updated = [](const std::string& name) { return "成功更新 Gemini 供应商: " + name; },
                .deleted = [](const std::string& id, const std::string&) { return "成功删除 Gemini 供应商: " + id; },
            },
        .blank_file_is_empty = false,
        .delete_removes_all = true,
        .create_folder_on_add = true,
        .log_target = "varnel::commands::gemini::provider",
        .log_prefix = "[Gemini Provider]",
    });
    return list;
}

}  // namespace

std::vector<GeminiProviderConfig> get_gemini_provider_presets() { return gemini_list().list(); }
std::string add_gemini_provider_config(const GeminiProviderConfig& config) { return gemini_list().add(config); }
std::string update_gemini_provider_config(const GeminiProviderConfig& config) { return gemini_list().update(config); }
std::string delete_gemini_provider_config(const std::string& id) { return gemini_list().remove(id); }

namespace {

const shell::Register kRegister{{
    {"get_gemini_provider_presets",
     [](shell::Call&) -> ojson { return support::json::write(get_gemini_provider_presets()); }},
    {"add_gemini_provider_config",
     [](shell::Call& call) -> ojson { return add_gemini_provider_config(call.arg<GeminiProviderConfig>("config")); }},
    {"update_gemini_provider_config",
     [](shell::Call& call) -> ojson {
         return update_gemini_provider_config(call.arg<GeminiProviderConfig>("config"));
     }},
    {"delete_gemini_provider_config",
     [](shell::Call& call) -> ojson { return delete_gemini_provider_config(call.arg<std::string>("id")); }},
}};

}  // namespace

}  // namespace varnel::commands::gemini
