/*
 * Reads, merges and writes settings.json in the Claude folder and answers three app commands.
 * Reading parses the file or falls back to an empty object. The two writing paths are
 * read-modify-write cycles: each holds the shared settings mutex from its read to its write, so
 * neither can overwrite the other's change. They differ on a broken file: a save replaces it,
 * while the thinking-mode update fails and leaves it alone. Before settings are logged, helper and
 * secret-named env strings are masked, and the same kinds of entries decide the secret flag passed
 * to the atomic writer.
 */
#include "commands/claude/config.hpp"

#include <exception>

#include "commands/claude/paths.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::config";

namespace fs = std::filesystem;

namespace {

// Used when thinking is enabled without a token count.
constexpr std::uint32_t kDefaultThinkingTokens = 31999;

fs::path user_settings_path(const fs::path& claude_dir) {
    return claude_dir / "settings.json";
}

}  // namespace

// Not recursive, so a function that runs with it held, such as write_settings, must not lock it
// again. The function-local static is created on first use, which makes it usable from other
// static initialisers.
std::mutex& settings_file_mutex() {
    static std::mutex mu;
    return mu;
}

// The mere presence of apiKeyHelper counts, whatever its value. In env only string values under a
// secret name count, so a number stored there does not set the flag.
bool settings_hold_secret(const json& value) {
    if (!value.is_object()) return false;
    if (value.contains("apiKeyHelper")) return true;
    auto env = value.find("env");
    if (env == value.end() || !env->is_object()) return false;
    for (auto it = env->begin(); it != env->end(); ++it)
        if (it.value().is_string() && log::is_secret_name(it.key())) return true;
    return false;
}

std::string read_text_file(const fs::path& path) {
    std::string text = support::files::read_file(path);
    if (!support::files::is_valid_utf8(text)) throw varnel::Error("stream did not contain valid UTF-8");
    return text;
}

// Empty means the file is missing or its existence could not be determined; a file that exists but
// cannot be read as UTF-8 text throws instead.
std::optional<std::string> read_text_file_if_exists(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return read_text_file(path);
}

std::string serialize_settings(const json& value) {
    return support::json::pretty(value);
}

void write_settings_text(const fs::path& path, const std::string& text, bool secret) {
    // A settings file kept as a symbolic link (to a dotfiles folder, say) stays a link: the
    // atomic writer replaces the file it points to.
    support::files::atomic_write(path, text, secret);
}

// Takes no lock: a caller that read the file first must hold settings_file_mutex() across both
// steps, as update_thinking_mode does. Serialising comes first, so a failure there leaves the file
// untouched.
void write_settings(const fs::path& path, const json& settings) {
    std::string text;
    try {
        text = serialize_settings(settings);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to serialize settings: ") + e.what());
    }
    try {
        write_settings_text(path, text, settings_hold_secret(settings));
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write settings: ") + e.what());
    }
}

// Works on a copy, so the caller's value keeps its real secrets and can still be written. A value
// that is not an object comes back unchanged.
json masked_settings(const json& value) {
    if (!value.is_object()) return value;
    json copy = value;
    if (auto helper = copy.find("apiKeyHelper"); helper != copy.end() && helper->is_string())
        *helper = log::masked("apiKeyHelper", helper->get<std::string>());
    if (auto env = copy.find("env"); env != copy.end() && env->is_object()) {
        for (auto it = env->begin(); it != env->end(); ++it)
            if (it.value().is_string() && log::is_secret_name(it.key()))
                it.value() = log::masked(it.key(), it.value().get<std::string>());
    }
    return copy;
}

// A missing file gives {}, but an unreadable or malformed one throws, so the caller can tell no
// settings from broken settings.
json get_claude_settings() {
    LOG_INFO("Reading Claude settings");
    const fs::path path = user_settings_path(get_claude_dir());
    std::optional<std::string> text;
    try {
        text = read_text_file_if_exists(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read settings file: ") + e.what());
    }
    if (!text) {
        LOG_WARN("Settings file not found, returning empty settings");
        return json::object();
    }
    try {
        return support::json::parse(*text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to parse settings JSON: ") + e.what());
    }
}

std::string save_claude_settings(const json& settings) {
    LOG_INFO("Saving Claude settings - received data: {}", support::json::compact(masked_settings(settings)));
    fs::path dir;
    try {
        dir = get_claude_dir();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to get claude dir: {}", e.what());
        throw varnel::Error(std::string("Failed to get claude dir: ") + e.what());
    }
    const fs::path path = user_settings_path(dir);
    LOG_INFO("Claude directory: {}", dir.string());
    LOG_INFO("Settings path: {}", path.string());

    // Held until return, so the merge below starts from the file's latest content.
    std::lock_guard lock(settings_file_mutex());
    // An unreadable or broken file is not an error here: the received settings replace it.
    json existing = json::object();
    try {
        if (auto text = support::files::read_file_if_exists(path)) existing = support::json::parse(*text);
    } catch (const std::exception&) {
        existing = json::object();
    }
    LOG_INFO("Existing settings: {}", support::json::compact(masked_settings(existing)));
    LOG_INFO("Using settings directly: {}", support::json::compact(masked_settings(settings)));

    json merged;
    if (existing.is_object() && settings.is_object()) {
        merged = std::move(existing);
        // The merge covers top-level keys only. With {"model":"x","env":{"A":"1"}} on disk and
        // {"env":{"B":"2"}} received, the result is {"model":"x","env":{"B":"2"}}: A is lost,
        // while model stays. Leaving a key out therefore does not delete it.
        for (auto it = settings.begin(); it != settings.end(); ++it) merged[it.key()] = it.value();
        LOG_INFO("Merged settings: {}", support::json::compact(masked_settings(merged)));
    } else {
        // With no two objects to merge, the received value becomes the whole file.
        merged = settings;
    }

    std::string text;
    try {
        text = serialize_settings(merged);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to serialize settings: {}", e.what());
        throw varnel::Error(std::string("Failed to serialize settings: ") + e.what());
    }
    LOG_INFO("Serialized JSON length: {}", text.size());
    try {
        // The flag comes from the merged value, because a secret may sit only in the part kept
        // from disk.
        write_settings_text(path, text, settings_hold_secret(merged));
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to write settings file: {}", e.what());
        throw varnel::Error(std::string("Failed to write settings file: ") + e.what());
    }
    LOG_INFO("Settings saved successfully to: {}", path.string());
    return "Settings saved successfully";
}

// `tokens` matters only when enabling. Every failure before the final write throws with the file
// unchanged.
std::string update_thinking_mode(bool enabled, std::optional<std::uint32_t> tokens) {
    LOG_INFO("Updating thinking mode: enabled={}, tokens={}", enabled,
             tokens ? std::to_string(*tokens) : std::string("none"));
    const fs::path path = user_settings_path(get_claude_dir());

    std::lock_guard lock(settings_file_mutex());
    json settings = json::object();
    // The lambda runs at once, giving read errors their own message, apart from parse errors. A
    // missing file skips the block and leaves the empty object.
    if (auto text = [&]() -> std::optional<std::string> {
            try {
                return read_text_file_if_exists(path);
            } catch (const std::exception& e) {
                throw varnel::Error(std::string("Failed to read settings: ") + e.what());
            }
        }()) {
        try {
            settings = support::json::parse(*text);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to parse settings: ") + e.what());
        }
    }
    // Valid JSON that is not an object, such as an array, is dropped here so the key lookups below
    // work.
    if (!settings.is_object()) settings = json::object();

    if (!settings.contains("env")) settings["env"] = json::object();
    json& env = settings["env"];
    if (!env.is_object()) throw varnel::Error("env is not an object");

    if (enabled) {
        const std::uint32_t value = tokens.value_or(kDefaultThinkingTokens);
        // Stored as a string, "31999" by default, since a run passes on only the string members of
        // env. An explicit 0 is kept, as the default replaces only an absent count.
        env["MAX_THINKING_TOKENS"] = std::to_string(value);
        LOG_INFO("Set MAX_THINKING_TOKENS to {}", value);
    } else {
        env.erase("MAX_THINKING_TOKENS");
        LOG_INFO("Removed MAX_THINKING_TOKENS from env");
    }
    // Removed whether thinking is being enabled or disabled, leaving the env entry as the one
    // setting this function maintains.
    if (settings.erase("alwaysThinkingEnabled") > 0) LOG_INFO("Removed deprecated alwaysThinkingEnabled field");

    write_settings(path, settings);
    LOG_INFO("Thinking mode updated successfully");
    return std::string("Thinking mode ") + (enabled ? "enabled" : "disabled") + " successfully";
}

namespace {

ojson cmd_get_claude_settings(shell::Call&) {
    return ojson(get_claude_settings());
}

ojson cmd_save_claude_settings(shell::Call& call) {
    auto settings = call.arg<json>("settings");
    return save_claude_settings(settings);
}

ojson cmd_update_thinking_mode(shell::Call& call) {
    auto enabled = call.arg<bool>("enabled");
    // May be absent, in which case the default is chosen in update_thinking_mode.
    auto tokens = call.opt<std::uint32_t>("tokens");
    return update_thinking_mode(enabled, tokens);
}

const shell::Register kRegister{{
    {"get_claude_settings", cmd_get_claude_settings},
    {"save_claude_settings", cmd_save_claude_settings},
    {"update_thinking_mode", cmd_update_thinking_mode},
}};

}  // namespace

}  // namespace varnel::commands::claude
