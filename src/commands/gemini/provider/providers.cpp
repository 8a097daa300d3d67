// The Gemini provider list in `.varnel/gemini_providers.json`, on the shared provider-list
// mechanism.
#include "commands/gemini/paths.hpp"
#include "commands/gemini/provider/provider.hpp"
#include "commands/provider_common/provider_list.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::gemini {

namespace {

const provider_common::ProviderList<GeminiProviderConfig>& gemini_list() {
    // Built on the first call, so it does not depend on the order in which namespace-scope objects
    // are set up. The path is handed over as a function, so filling in the spec looks up no home
    // folder and cannot throw for want of one.
    static const provider_common::ProviderList<GeminiProviderConfig> list(
        provider_common::ListSpec<GeminiProviderConfig>{
            .path = gemini_providers_path,
            .texts = provider_common::english_failure_texts(
                [](const std::string& name) { return "成功添加 Gemini 供应商: " + name; },
                [](const std::string& name) { return "成功更新 Gemini 供应商: " + name; },
                [](const std::string& id) { return "成功删除 Gemini 供应商: " + id; }),
            .blank_file_is_empty = false,
            .delete_removes_all = true,
            .create_folder_on_add = true,
            .log_target = "varnel::commands::gemini::provider",
            .log_prefix = "[Gemini Provider]",
        });
    return list;
}

}  // namespace

// Goes through the same list object as the three edits below, so all four share one path and one
// set of options.
std::vector<GeminiProviderConfig> get_gemini_provider_presets() {
    return gemini_list().list();
}
std::string add_gemini_provider_config(const GeminiProviderConfig& config) {
    return gemini_list().add(config);
}
std::string update_gemini_provider_config(const GeminiProviderConfig& config) {
    return gemini_list().update(config);
}
std::string delete_gemini_provider_config(const std::string& id) {
    return gemini_list().remove(id);
}

namespace {

// A namespace-scope object, so registration needs no explicit call. The functions are passed by
// position: add and update have the same signature, so swapping them would still compile.
const shell::Register kRegister = provider_common::register_list_commands<GeminiProviderConfig>(
    {
        .list = "get_gemini_provider_presets",
        .add = "add_gemini_provider_config",
        .update = "update_gemini_provider_config",
        .remove = "delete_gemini_provider_config",
    },
    get_gemini_provider_presets, add_gemini_provider_config, update_gemini_provider_config,
    delete_gemini_provider_config);

}  // namespace

}  // namespace varnel::commands::gemini
