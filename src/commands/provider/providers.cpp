// The Claude provider list file and the five commands that read and edit it, on the shared
// provider-list mechanism.
#include <algorithm>
#include <exception>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "commands/provider/provider.hpp"
#include "commands/provider_common/provider_list.hpp"
#include "shell/commands.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace varnel::commands::provider {

namespace fs = std::filesystem;

namespace {

// Stands in for ListSpec's default reader. The nullopt of a missing file makes the list empty for
// reading and adding, but "not found" for update and delete.
std::optional<std::string> read_list_file(const fs::path& path) {
    return claude::read_text_file_if_exists(path);
}

// Built on the first call and shared from then on. The mutex lives in this object, so every
// command has to go through it: a second ProviderList on the same file would have a lock of its
// own and could overwrite changes. A file holding just a line feed reads as an empty list, and of
// two entries with the same id a delete takes the first and leaves the second.
const provider_common::ProviderList<ProviderConfig>& claude_list() {
    static const provider_common::ProviderList<ProviderConfig> list(provider_common::ListSpec<ProviderConfig>{
        .path = providers_file_path,
        .texts = {
            .read_failed = "读取遗留配置文件失败: ",
            .parse_failed = "解析遗留配置文件失败: ",
            .serialize_failed = "序列化配置失败: ",
            .write_failed = "写入配置文件失败: ",
            .create_dir_failed = {},
            .exists = [](const std::string& id) { return "ID '" + id + "' 已存在，请使用不同的ID"; },
            .not_found = [](const std::string& id) { return "未找到ID为 '" + id + "' 的配置"; },
            .added = [](const std::string& name) { return "成功添加代理商配置: " + name; },
            .updated = [](const std::string& name) { return "成功更新代理商配置: " + name; },
            .deleted = [](const std::string&, const std::string& name) { return "成功删除代理商配置: " + name; },
        },
        .blank_file_is_empty = true,
        .delete_removes_all = false,
        .create_folder_on_add = false,
        .log_target = {},
        .log_prefix = {},
        .read_file = read_list_file,
    });
    return list;
}

}  // namespace

// Handed to the list as a function, so the home folder is looked up again for each operation. It
// just builds the path and does not create `.claude`.
fs::path providers_file_path() {
    auto home = claude::user_home_folder();
    if (!home) throw varnel::Error("无法获取用户主目录");
    return *home / ".claude" / "providers.json";
}

std::vector<ProviderConfig> load_provider_configs() {
    return claude_list().list();
}

std::string serialize_provider_config_pretty(const std::vector<ProviderConfig>& configs) {
    return provider_common::ProviderList<ProviderConfig>::render(configs);
}

// Takes no lock, so loading, editing and then saving through here is not one step. Add, update and
// delete hold the list's lock from read to write.
void save_provider_configs(const std::vector<ProviderConfig>& configs) {
    claude_list().save(providers_file_path(), configs);
}

std::vector<ProviderConfig> get_provider_presets() {
    return load_provider_configs();
}

// find reports an unknown id as nullopt, so the error is raised here; its text repeats
// `.not_found` above and the two should change together.
ProviderConfig get_provider_config(const std::string& id) {
    auto found = claude_list().find(id);
    if (!found) throw varnel::Error("未找到ID为 '" + id + "' 的配置");
    return *found;
}

// Appends at the end; an id already in the list throws and leaves the file as it was.
std::string add_provider_config(const ProviderConfig& config) {
    return claude_list().add(config);
}

// Replaces the whole entry in its old position without merging, so an optional field left unset in
// `config` is lost.
std::string update_provider_config(const ProviderConfig& config) {
    return claude_list().update(config);
}

std::string delete_provider_config(const std::string& id) {
    return claude_list().remove(id);
}

namespace {

ojson cmd_get_provider_presets(shell::Call&) {
    return support::json::write(get_provider_presets());
}

ojson cmd_get_provider_config(shell::Call& call) {
    auto id = call.arg<std::string>("id");
    return support::json::write(get_provider_config(id));
}

ojson cmd_add_provider_config(shell::Call& call) {
    auto config = call.arg<ProviderConfig>("config");
    return add_provider_config(config);
}

ojson cmd_update_provider_config(shell::Call& call) {
    auto config = call.arg<ProviderConfig>("config");
    return update_provider_config(config);
}

ojson cmd_delete_provider_config(shell::Call& call) {
    auto id = call.arg<std::string>("id");
    return delete_provider_config(id);
}

// These run on the command thread, one after another.
const shell::RegisterSync kRegisterSync{{
    {"get_provider_presets", cmd_get_provider_presets},
    {"get_provider_config", cmd_get_provider_config},
    {"add_provider_config", cmd_add_provider_config},
    {"update_provider_config", cmd_update_provider_config},
    {"delete_provider_config", cmd_delete_provider_config},
}};

}  // namespace

}  // namespace varnel::commands::provider
