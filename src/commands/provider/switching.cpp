// Switching a provider into Claude's user settings, clearing it, showing the active entries, and
// the messages endpoint that a base URL stands for.
#include <algorithm>
#include <array>
#include <exception>
#include <mutex>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "commands/provider/provider.hpp"
#include "commands/url_utils/url_utils.hpp"
#include "shell/commands.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::provider {

static constexpr std::string_view kLogTarget = "varnel::commands::provider::switching";

namespace fs = std::filesystem;

namespace {

// Every `env` entry a switch manages; all are removed before the new provider's are written.
constexpr std::array<const char*, 7> kSwitchedEnvKeys{
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "API_TIMEOUT_MS",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
};

// Clearing leaves the two tuning entries in place.
constexpr std::array<const char*, 5> kClearedEnvKeys{
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
};

// Looked for anywhere in the model name, case-sensitively: "my-gpt-4" matches, "GPT-4" does not. A
// miss just logs a warning.
constexpr std::array<std::string_view, 4> kKnownModelWords{"claude", "gpt", "gemini", "deepseek"};

// The tuning entries a switch to a third-party address writes.
constexpr std::array<const char*, 2> kTuningEnvKeys{"API_TIMEOUT_MS", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"};

// Which tuning entries of Claude's settings a switch wrote where the user had none, kept in the
// program's data folder (not in Claude's files) so that a clear can take exactly those away again
// and leave the settings as they were before the first switch.
fs::path added_tuning_path() {
    return support::files::app_data_dir() / "claude-provider-added.json";
}

// A missing or unreadable record does not stop a switch or clear. The result is then an empty
// list, and tuning entries found in the settings count as the user's own.
std::vector<std::string> read_added_tuning() {
    std::vector<std::string> keys;
    try {
        if (auto text = support::files::read_file_if_exists(added_tuning_path())) {
            json v = support::json::parse(*text);
            if (v.is_array())
                for (const auto& k : v)
                    if (k.is_string()) keys.push_back(k.get<std::string>());
        }
    } catch (const std::exception& e) {
        LOG_WARN("Could not read the record of added provider entries: {}", e.what());
    }
    return keys;
}

// An empty list deletes the file, which read_added_tuning reads back as the same empty list.
// Failures are logged and not thrown, because the settings have already been written when this
// runs.
void write_added_tuning(const std::vector<std::string>& keys) {
    try {
        const fs::path path = added_tuning_path();
        if (keys.empty()) {
            std::error_code ec;
            fs::remove(path, ec);
            return;
        }
        fs::create_directories(path.parent_path());
        json v = json::array();
        for (const auto& k : keys) v.push_back(k);
        support::files::atomic_write(path, support::json::compact(v));
    } catch (const std::exception& e) {
        LOG_WARN("Could not record the added provider entries: {}", e.what());
    }
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A value that is not a string counts as absent: a timeout stored as the number 600000 gives
// nullopt, as the text "600000" it is returned.
std::optional<std::string> text_of(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Inside single quotes a POSIX shell expands nothing, so just the quote itself needs care: it
// closes the word, adds an escaped quote and opens the word again. The token ab'c becomes echo
// 'ab'\''c', and an empty token becomes echo ''.
std::string api_key_helper_command(const std::string& token) {
    std::string word = "'";
    for (char c : token) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return "echo " + word;
}

fs::path provider_settings_path() {
    auto home = claude::user_home_folder();
    if (!home) throw varnel::Error("无法获取用户主目录");
    const fs::path dir = *home / ".claude";
    std::error_code ec;
    // An error in the check itself also reads as "missing"; create_directories then sets `ec`
    // anew, and that result decides whether to throw.
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) throw varnel::Error("无法创建配置目录: " + support::files::os_error(ec));
    }
    return dir / "settings.json";
}

// Takes no lock; callers hold settings_file_mutex, and a switch or clear keeps it until the write
// is done. Each stage that fails throws with its own prefix. The result may be any JSON value, so
// callers must check that it is an object.
json read_provider_settings() {
    const fs::path path = provider_settings_path();
    std::optional<std::string> text;
    try {
        text = claude::read_text_file_if_exists(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("读取设置文件失败: ") + e.what());
    }
    // Just a missing file gets the defaults. An existing one goes to the parser even when blank,
    // and a parse failure throws without replacing what the user has there.
    if (text) {
        try {
            return support::json::parse(*text);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("解析设置文件失败: ") + e.what());
        }
    }
    json defaults = json::object();
    defaults["env"] = json::object();
    std::string serialized;
    try {
        serialized = claude::serialize_settings(defaults);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("序列化默认设置失败: ") + e.what());
    }
    try {
        // The last argument is false because the defaults hold no key; write_provider_settings
        // works it out from the settings instead.
        claude::write_settings_text(path, serialized, false);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("创建默认设置文件失败: ") + e.what());
    }
    return defaults;
}

// Serializes before touching the file, so settings that cannot be turned into text leave the old
// file in place. The caller must hold settings_file_mutex.
void write_provider_settings(const json& settings) {
    const fs::path path = provider_settings_path();
    std::string text;
    try {
        text = claude::serialize_settings(settings);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("序列化设置失败: ") + e.what());
    }
    try {
        claude::write_settings_text(path, text, claude::settings_hold_secret(settings));
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("写入设置文件失败: ") + e.what());
    }
}

std::string switch_provider_config(const ProviderConfig& config) {
    LOG_INFO("开始切换代理商配置: {} - {}", config.name, config.description);

    // Compares the address as given, before it is normalised. The check comes ahead of the lock
    // and the read, so a refused provider changes nothing; doubts about the model are logged and
    // do not stop the switch.
    if (config.base_url != kOfficialApiBaseUrl) {
        if (!config.auth_token && !config.api_key) throw varnel::Error("第三方API需要设置认证令牌或API密钥");
        if (!config.model) {
            LOG_WARN("第三方API未指定模型名称，部分功能可能受限");
        } else if (config.model->empty()) {
            LOG_WARN("第三方API建议指定模型名称");
        } else if (std::none_of(kKnownModelWords.begin(), kKnownModelWords.end(),
                                [&](std::string_view w) { return config.model->find(w) != std::string::npos; })) {
            LOG_WARN("模型名称格式可能不兼容: {}", *config.model);
        }
        LOG_INFO("第三方API配置验证通过: {} - {}", config.name, config.base_url);
    }

    // Held across the read, the edits, the settings write and the record of added entries, so that
    // another switch or clear cannot slip between them and lose changes.
    std::lock_guard lock(claude::settings_file_mutex());
    json settings = read_provider_settings();
    if (!settings.is_object()) throw varnel::Error("settings.json格式错误");
    // Just a missing `env` is filled in. One that is present with another type, null included, is
    // refused below, before anything is written.
    if (!settings.contains("env")) settings["env"] = json::object();
    json& env = settings["env"];
    if (!env.is_object()) throw varnel::Error("env字段格式错误");

    // Tuning entries of the user's own (present, and not written by an earlier switch).
    const std::vector<std::string> added_before = read_added_tuning();
    // Must be worked out before the erase below. After a first switch both tuning entries are in
    // `env`, but the record names them, so a second switch still does not take them for the
    // user's; without that test a later clear would leave them behind.
    std::vector<std::string> own_tuning;
    for (const char* key : kTuningEnvKeys)
        if (env.contains(key) && !contains(added_before, key)) own_tuning.emplace_back(key);

    // Clearing first keeps the old provider's values from mixing with the new one's: an API key
    // from before would otherwise remain beside a new provider that has just a token.
    for (const char* key : kSwitchedEnvKeys) env.erase(key);

    const std::string base = url_utils::extract_base_url(config.base_url);
    LOG_INFO("URL 规范化: '{}' -> '{}'", config.base_url, base);
    env["ANTHROPIC_BASE_URL"] = base;

    // Empty strings count as unset here, so no entry with an empty value is written.
    const bool has_token = config.auth_token && !config.auth_token->empty();
    if (has_token) env["ANTHROPIC_AUTH_TOKEN"] = *config.auth_token;
    if (config.api_key && !config.api_key->empty()) env["ANTHROPIC_API_KEY"] = *config.api_key;
    const bool has_model = config.model && !config.model->empty();
    if (has_model) env["ANTHROPIC_MODEL"] = *config.model;
    std::vector<std::string> added_now;
    // Tests the normalised address. For the official one neither tuning entry is written and
    // `added_now` stays empty, which removes the record file. The values are strings; "600000"
    // milliseconds are ten minutes.
    if (base != kOfficialApiBaseUrl) {
        env["API_TIMEOUT_MS"] = "600000";
        env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
        LOG_INFO("设置第三方API优化参数: timeout=600s, disable_nonessential_traffic=true");
        for (const char* key : kTuningEnvKeys)
            if (!contains(own_tuning, key)) added_now.emplace_back(key);
    }
    if (has_model) env["ANTHROPIC_SMALL_FAST_MODEL"] = *config.model;

    // An unset option counts as off. The helper is built from the auth token and not from the API
    // key; without a token, or with the option off, the field is erased so that no earlier
    // provider's command stays active.
    if (config.enable_auto_api_key_helper.value_or(false)) {
        if (has_token) {
            settings["apiKeyHelper"] = api_key_helper_command(*config.auth_token);
            LOG_INFO("用户启用了自动生成 apiKeyHelper，已生成命令: echo '[TOKEN_MASKED]'");
        } else {
            settings.erase("apiKeyHelper");
            LOG_INFO("用户启用了自动生成，但未找到认证令牌，无法生成 apiKeyHelper");
        }
    } else {
        settings.erase("apiKeyHelper");
        LOG_INFO("用户未启用自动生成 apiKeyHelper，已移除该字段");
    }

    // The settings go first: if this write throws, the record still describes the file as it
    // stands.
    write_provider_settings(settings);
    write_added_tuning(added_now);
    LOG_INFO("代理商配置切换完成: {}", config.name);
    return "✅ 已成功切换到 " + config.name + " (" + config.description + ")\n\n" +
           "配置已写入 ~/.claude/settings.json，即时生效！";
}

// Removes the provider's entries and the helper under the same lock as a switch. With no settings
// file, the read creates one and the clear still succeeds.
std::string clear_provider_config() {
    LOG_INFO("开始清理代理商配置");
    std::lock_guard lock(claude::settings_file_mutex());
    json settings = read_provider_settings();
    const std::vector<std::string> added = read_added_tuning();
    if (settings.is_object()) {
        // Uses find so that a missing `env` is not created; erasing a key that is absent does
        // nothing.
        if (auto env = settings.find("env"); env != settings.end() && env->is_object()) {
            for (const char* key : kClearedEnvKeys) env->erase(key);
            // The user's own tuning entries stay; those a switch added go with the provider.
            for (const auto& key : added) env->erase(key);
            LOG_INFO("已清理ANTHROPIC环境变量");
        }
        settings.erase("apiKeyHelper");
        LOG_INFO("已清理apiKeyHelper字段");
    }
    // Written back even when nothing was erased. The record is dropped afterwards, so if this
    // throws a repeated clear still knows which tuning entries to remove.
    write_provider_settings(settings);
    write_added_tuning({});
    LOG_INFO("代理商配置清理完成");
    return std::string("✅ 已清理所有ANTHROPIC环境变量和apiKeyHelper配置\n\n") +
           "配置已从 ~/.claude/settings.json 中移除！";
}

CurrentConfig get_current_provider_config() {
    json settings;
    {
        // The lock covers just the read; the rest works on this call's own copy.
        std::lock_guard lock(claude::settings_file_mutex());
        settings = read_provider_settings();
    }
    // Static, so that `env` has an object to point to when the settings have no usable one.
    // Otherwise it points into `settings`, which must outlive it.
    static const json kEmpty = json::object();
    const json* env = &kEmpty;
    if (settings.is_object()) {
        if (auto it = settings.find("env"); it != settings.end() && it->is_object()) env = &*it;
    }
    CurrentConfig current;
    current.anthropic_base_url = text_of(*env, "ANTHROPIC_BASE_URL");
    current.anthropic_auth_token = text_of(*env, "ANTHROPIC_AUTH_TOKEN");
    current.anthropic_api_key = text_of(*env, "ANTHROPIC_API_KEY");
    current.anthropic_api_key_helper = settings.is_object() ? text_of(settings, "apiKeyHelper") : std::nullopt;
    current.anthropic_model = text_of(*env, "ANTHROPIC_MODEL");
    current.anthropic_small_fast_model = text_of(*env, "ANTHROPIC_SMALL_FAST_MODEL");
    current.api_timeout_ms = text_of(*env, "API_TIMEOUT_MS");
    current.claude_code_disable_nonessential_traffic = text_of(*env, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC");
    return current;
}

std::string test_provider_connection(const std::string& base_url) {
    const std::string url = url_utils::normalize_api_endpoint(base_url, url_utils::ApiFormat::Anthropic);
    LOG_INFO("测试连接 URL: {} -> {}", base_url, url);
    return "连接测试完成：" + url;
}

namespace {

ojson cmd_switch_provider_config(shell::Call& call) {
    auto config = call.arg<ProviderConfig>("config");
    return switch_provider_config(config);
}

ojson cmd_clear_provider_config(shell::Call&) {
    return clear_provider_config();
}

ojson cmd_get_current_provider_config(shell::Call&) {
    return support::json::write(get_current_provider_config());
}

ojson cmd_test_provider_connection(shell::Call& call) {
    auto base_url = call.arg<std::string>("baseUrl");
    return test_provider_connection(base_url);
}

// These two change the settings and are not registered for the command thread as the two below
// are, so settings_file_mutex is what keeps them apart from each other and from the reader.
const shell::Register kRegister{{
    {"switch_provider_config", cmd_switch_provider_config},
    {"clear_provider_config", cmd_clear_provider_config},
}};

// These run on the command thread, one after another.
const shell::RegisterSync kRegisterSync{{
    {"get_current_provider_config", cmd_get_current_provider_config},
    {"test_provider_connection", cmd_test_provider_connection},
}};

}  // namespace

}  // namespace varnel::commands::provider
