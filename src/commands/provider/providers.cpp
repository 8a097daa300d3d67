// The provider list file and the five commands that read and edit it.
#include <algorithm>
#include <exception>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "commands/provider/provider.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace varnel::commands::provider {

namespace fs = std::filesystem;

namespace {

auto find_by_id(std::vector<ProviderConfig>& configs, const std::string& id) {
    return std::find_if(configs.begin(), configs.end(), [&](const ProviderConfig& c) { return c.id == id; });
}

[[noreturn]] void not_found(const std::string& id) { throw varnel::Error("未找到ID为 '" + id + "' 的配置"); }

}  // namespace

fs::path providers_file_path() {
    auto home = claude::user_home_folder();
    if (!home) throw varnel::Error("无法获取用户主目录");
    return *home / ".claude" / "providers.json";
}

std::vector<ProviderConfig> load_provider_configs() {
    const fs::path path = providers_file_path();
    std::optional<std::string> text;
    try {
        text = claude::read_text_file_if_exists(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("读取遗留配置文件失败: ") + e.what());
    }
    if (!text || support::text::trim(*text).empty()) return {};
    try {
        return support::json::read_text<std::vector<ProviderConfig>>(*text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("解析遗留配置文件失败: ") + e.what());
    }
}

std::string serialize_provider_config_pretty(const std::vector<ProviderConfig>& configs) {
    return support::json::pretty(support::json::write(configs));
}

void save_provider_configs(const std::vector<ProviderConfig>& configs) {
    const fs::path path = providers_file_path();
    std::string text;
    try {
        text = serialize_provider_config_pretty(configs);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("序列化配置失败: ") + e.what());
    }
    // The list holds tokens and keys: written atomically and readable by the owner only.
    try {
        support::files::atomic_write(path, text, /*secret=*/true);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("写入配置文件失败: ") + e.what());
    }
}

std::vector<ProviderConfig> get_provider_presets() { return load_provider_configs(); }

ProviderConfig get_provider_config(const std::string& id) {
    auto configs = load_provider_configs();
    auto it = find_by_id(configs, id);
    if (it == configs.end()) not_found(id);
    return *it;
}

std::string add_provider_config(const ProviderConfig& config) {
    auto configs = load_provider_configs();
    if (find_by_id(configs, config.id) != configs.end())
        throw varnel::Error("ID '" + config.id + "' 已存在，请使用不同的ID");
    configs.push_back(config);
    save_provider_configs(configs);
    return "成功添加代理商配置: " + config.name;
}

std::string update_provider_config(const ProviderConfig& config) {
    auto configs = load_provider_configs();
    auto it = find_by_id(configs, config.id);
    if (it == configs.end()) not_found(config.id);
    *it = config;
    save_provider_configs(configs);
    return "成功更新代理商配置: " + config.name;
}

std::string delete_provider_config(const std::string& id) {
    auto configs = load_provider_configs();
    auto it = find_by_id(configs, id);
    if (it == configs.end()) not_found(id);
    const std::string name = it->name;
    configs.erase(it);
    save_provider_configs(configs);
    return "成功删除代理商配置: " + name;
}

namespace {

ojson get_provider_presets_cmd(shell::Call&) { return support::json::write(get_provider_presets()); }

ojson get_provider_config_cmd(shell::Call& call) {
    auto id = call.arg<std::string>("id");
    return support::json::write(get_provider_config(id));
}

ojson add_provider_config_cmd(shell::Call& call) {
    auto config = call.arg<ProviderConfig>("config");
    return add_provider_config(config);
}

ojson update_provider_config_cmd(shell::Call& call) {
    auto config = call.arg<ProviderConfig>("config");
    return update_provider_config(config);
}

ojson delete_provider_config_cmd(shell::Call& call) {
    auto id = call.arg<std::string>("id");
    return delete_provider_config(id);
}

const shell::Register kRegister{{
    {"get_provider_presets", get_provider_presets_cmd},
    {"get_provider_config", get_provider_config_cmd},
    {"add_provider_config", add_provider_config_cmd},
    {"update_provider_config", update_provider_config_cmd},
    {"delete_provider_config", delete_provider_config_cmd},
}};

}  // namespace

}  // namespace varnel::commands::provider
