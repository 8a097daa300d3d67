// Switching the Gemini CLI between its OAuth sign-in and a provider's API key, clearing back to
// OAuth, the current view of `.env` and `settings.json`, and the connection test.
//
// Both files are checked before either is written: a `settings.json` that cannot take the new
// sign-in type, or an entry name that cannot be a variable, changes neither file. A `.env` that
// the program did not write (no header of ours) is kept beside itself before it is replaced.
#include <exception>
#include <mutex>

#include "commands/gemini/paths.hpp"
#include "commands/gemini/provider/env_file.hpp"
#include "commands/gemini/provider/provider.hpp"
#include "shell/invoke.hpp"
#include "support/backup.hpp"
#include "support/files.hpp"
#include "support/http_status.hpp"
#include "support/log.hpp"

namespace varnel::commands::gemini {

static constexpr std::string_view kLogTarget = "varnel::commands::gemini::provider::provider_switching";

namespace fs = std::filesystem;

namespace {

constexpr const char* kOAuthType = "oauth-personal";
constexpr const char* kApiKeyType = "gemini-api-key";

// Edits of `.env` and `settings.json` take turns.
std::mutex& gemini_files_mutex() {
    static std::mutex m;
    return m;
}

void create_parent(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw varnel::Error("Failed to create directory: " + support::files::os_error(ec));
}

json read_gemini_settings(const fs::path& path) {
    std::optional<std::string> text;
    try {
        text = support::files::read_file_if_exists(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read settings.json: ") + e.what());
    }
    if (!text) return json::object();
    try {
        return support::json::parse(*text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to parse settings.json: ") + e.what());
    }
}

void write_gemini_settings(const fs::path& path, const json& settings) {
    create_parent(path);
    std::string text;
    try {
        text = support::json::pretty(settings);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to serialize settings: ") + e.what());
    }
    try {
        support::files::atomic_write(path, text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write settings.json: ") + e.what());
    }
}

// security.auth.selectedType = type; members that are neither objects nor null are not gone into.
void set_selected_auth_type(json& settings, const char* type) {
    if (settings.is_null()) settings = json::object();
    if (!settings.is_object()) throw varnel::Error("Failed to update settings.json: it does not hold a JSON object");
    json& security = settings["security"];
    if (security.is_null()) security = json::object();
    if (!security.is_object()) throw varnel::Error("Failed to update settings.json: `security` is not a JSON object");
    json& auth = security["auth"];
    if (auth.is_null()) auth = json::object();
    if (!auth.is_object()) throw varnel::Error("Failed to update settings.json: `security.auth` is not a JSON object");
    auth["selectedType"] = type;
}

// Takes away security.auth.selectedType, so that the CLI chooses its sign-in from what its
// environment holds (a key given to a run is then used); true when there was one. Shapes that
// set_selected_auth_type refuses are refused alike.
bool clear_selected_auth_type(json& settings) {
    if (settings.is_null()) return false;
    if (!settings.is_object()) throw varnel::Error("Failed to update settings.json: it does not hold a JSON object");
    auto security = settings.find("security");
    if (security == settings.end() || security->is_null()) return false;
    if (!security->is_object()) throw varnel::Error("Failed to update settings.json: `security` is not a JSON object");
    auto auth = security->find("auth");
    if (auth == security->end() || auth->is_null()) return false;
    if (!auth->is_object()) throw varnel::Error("Failed to update settings.json: `security.auth` is not a JSON object");
    return auth->erase("selectedType") > 0;
}

// The `.env` text is rendered first (a bad entry name fails before anything is written); a file
// without our header is kept as a backup before it is replaced.
void write_gemini_env(const fs::path& path, const std::string& text) {
    create_parent(path);
    std::optional<std::string> old;
    try {
        old = support::files::read_file_if_exists(path);
    } catch (const std::exception&) {
        old = std::string("?");  // unreadable: the copy below reports why
    }
    if (old && !old->empty() && !old->starts_with(kEnvHeader)) {
        try {
            support::files::copy_to_backup(path, kLogTarget);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to back up .env: ") + e.what());
        }
    }
    try {
        support::files::atomic_write(path, text, /*secret=*/true);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write .env file: ") + e.what());
    }
}

std::optional<std::string> entry(const std::map<std::string, std::string>& env, const char* key) {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

bool non_empty(const std::map<std::string, std::string>& env, const char* key) {
    auto it = env.find(key);
    return it != env.end() && !it->second.empty();
}

bool is_version_segment(std::string_view s) {
    if (s.size() < 2 || s[0] != 'v' || s[1] < '0' || s[1] > '9') return false;
    std::size_t i = 1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string_view rest = s.substr(i);
    for (std::string_view stage : {"alpha", "beta"}) {
        if (rest.starts_with(stage)) {
            rest.remove_prefix(stage.size());
            break;
        }
    }
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

GeminiAuthMode choose_auth_mode(const GeminiProviderConfig& config) {
    if (config.isOfficial.value_or(false)) return GeminiAuthMode::OAuth;
    if (config.category && *config.category == "official") return GeminiAuthMode::OAuth;
    if (non_empty(config.env, "GOOGLE_GEMINI_BASE_URL")) return GeminiAuthMode::ApiKey;
    if (non_empty(config.env, "GEMINI_API_KEY")) return GeminiAuthMode::ApiKey;
    return GeminiAuthMode::OAuth;
}

std::string switch_gemini_provider(const GeminiProviderConfig& config) {
    LOG_INFO("[Gemini Provider] Switching to provider: {}", config.name);
    const fs::path dir = gemini_dir();
    const fs::path env_path = gemini_env_path();
    const fs::path settings_path = gemini_settings_path();
    {
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            fs::create_directories(dir, ec);
            if (ec) throw varnel::Error("Failed to create .gemini directory: " + support::files::os_error(ec));
        }
    }
    std::lock_guard lock(gemini_files_mutex());
    json settings = read_gemini_settings(settings_path);

    const GeminiAuthMode mode = choose_auth_mode(config);
    std::string env_text;
    if (mode == GeminiAuthMode::OAuth) {
        LOG_INFO("[Gemini Provider] Setting up for OAuth mode");
        env_text = render_env_file({});
    } else {
        LOG_INFO("[Gemini Provider] Setting up for API Key mode");
        env_text = render_env_file(config.env);
    }
    set_selected_auth_type(settings, mode == GeminiAuthMode::OAuth ? kOAuthType : kApiKeyType);

    write_gemini_env(env_path, env_text);
    write_gemini_settings(settings_path, settings);
    LOG_INFO("[Gemini Provider] Successfully switched to: {}", config.name);
    return "成功切换到 Gemini 供应商: " + config.name;
}

std::string clear_gemini_provider_config() {
    LOG_INFO("[Gemini Provider] Clearing config");
    const fs::path env_path = gemini_env_path();
    const fs::path settings_path = gemini_settings_path();
    std::lock_guard lock(gemini_files_mutex());
    json settings = read_gemini_settings(settings_path);
    // No sign-in type is chosen for the user: a fixed OAuth choice would make the CLI ignore the
    // key of every key-based run started here.
    const bool changed = clear_selected_auth_type(settings);
    write_gemini_env(env_path, render_env_file({}));
    if (changed) write_gemini_settings(settings_path, settings);
    LOG_INFO("[Gemini Provider] Successfully cleared config");
    return "成功清理 Gemini 配置，已切换回官方 OAuth 模式";
}

CurrentGeminiProviderConfig get_current_gemini_provider_config() {
    LOG_INFO("[Gemini Provider] Getting current config");
    const fs::path env_path = gemini_env_path();
    const fs::path settings_path = gemini_settings_path();
    CurrentGeminiProviderConfig current;
    {
        std::lock_guard lock(gemini_files_mutex());
        std::optional<std::string> text;
        try {
            text = support::files::read_file_if_exists(env_path);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to read .env file: ") + e.what());
        }
        if (text) current.env = parse_env_file(*text);
        current.settings = read_gemini_settings(settings_path);
    }
    current.apiKey = entry(current.env, "GEMINI_API_KEY");
    if (!current.apiKey) current.apiKey = entry(current.env, "GOOGLE_API_KEY");
    current.baseUrl = entry(current.env, "GOOGLE_GEMINI_BASE_URL");
    current.model = entry(current.env, "GEMINI_MODEL");
    const json& s = current.settings;
    if (s.is_object()) {
        auto sec = s.find("security");
        if (sec != s.end() && sec->is_object()) {
            auto auth = sec->find("auth");
            if (auth != sec->end() && auth->is_object()) {
                auto type = auth->find("selectedType");
                if (type != auth->end() && type->is_string()) current.selectedAuthType = type->get<std::string>();
            }
        }
    }
    return current;
}

std::string gemini_models_url(const std::string& base_url) {
    std::string url = provider_common::join_trimmed(base_url, "");
    // The path starts after "scheme://host"; its last segment may name the API version.
    const auto scheme = url.find("://");
    const auto path_start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string_view last;
    if (path_start != std::string::npos) {
        const std::string_view path = std::string_view(url).substr(path_start);
        last = path.substr(path.rfind('/') + 1);
    }
    return url + (is_version_segment(last) ? "/models" : "/v1beta/models");
}

std::string test_gemini_provider_connection(const std::string& base_url, const std::optional<std::string>& api_key,
                                            std::chrono::milliseconds timeout) {
    LOG_INFO("[Gemini Provider] Testing connection to: {}", base_url);
    std::optional<provider_common::EndpointHeader> header;
    if (api_key) header = provider_common::EndpointHeader{"x-goog-api-key", *api_key};
    long status = 0;
    std::string body;
    try {
        status = provider_common::probe_endpoint(gemini_models_url(base_url), header, timeout, &body);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("连接测试失败: ") + e.what());
    }
    // The Gemini API answers a key it does not know with 400 and the reason API_KEY_INVALID: the
    // address is right and the key was refused, as a 401 says elsewhere.
    if (status == 400 && body.find("API_KEY_INVALID") != std::string::npos)
        return "连接测试完成，密钥被拒绝 (API_KEY_INVALID)，状态: " + support::http::status_text(status);
    if (provider_common::counts_as_reachable(status))
        return "连接测试成功: 端点可达 (状态: " + support::http::status_text(status) + ")";
    return "连接测试完成，状态: " + support::http::status_text(status);
}

namespace {

const shell::Register kRegister{{
    {"switch_gemini_provider",
     [](shell::Call& call) -> ojson { return switch_gemini_provider(call.arg<GeminiProviderConfig>("config")); }},
    {"clear_gemini_provider_config", [](shell::Call&) -> ojson { return clear_gemini_provider_config(); }},
    {"get_current_gemini_provider_config",
     [](shell::Call&) -> ojson { return support::json::write(get_current_gemini_provider_config()); }},
    {"test_gemini_provider_connection",
     [](shell::Call& call) -> ojson {
         auto base_url = call.arg<std::string>("baseUrl");
         auto api_key = call.opt<std::string>("apiKey");
         return test_gemini_provider_connection(base_url, api_key);
     }},
}};

}  // namespace

}  // namespace varnel::commands::gemini
