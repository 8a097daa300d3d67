// The `env` object of Claude's settings.json, shared with the Codex and Gemini runs.
#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::cli_discovery {

// Copies the string members of the env object in settings.json into a sorted map. Finding the
// folder, checking, reading and parsing the file and picking out env run in that order, and a step
// that fails logs the reason and leaves through finish with an empty map. A caller therefore can't
// tell a failure from an empty section except by the log.
static constexpr std::string_view kLogTarget = "varnel::cli_discovery::shared_env";

std::map<std::string, std::string> load_shared_env() {
    std::map<std::string, std::string> out;
    // Captures out by reference, so the logged count is the size at the moment of each exit; the
    // caller gets a copy.
    auto finish = [&] {
        LOG_INFO("[load_shared_env] Returning {} environment variables", out.size());
        return out;
    };
    std::filesystem::path dir;
    try {
        dir = detail::claude_dir();
    } catch (const std::exception& e) {
        LOG_ERROR("[load_shared_env] Failed to get claude dir: {}", e.what());
        return finish();
    }
    const std::string file = (dir / "settings.json").string();
    LOG_INFO("[load_shared_env] Looking for settings at: {}", file);
    if (!detail::exists(file)) {
        LOG_WARN("[load_shared_env] settings.json does not exist at: {}", file);
        return finish();
    }
    std::string text;
    try {
        text = detail::read_text(file);
    } catch (const std::exception& e) {
        LOG_ERROR("[load_shared_env] Failed to read settings.json: {}", e.what());
        return finish();
    }
    json root;
    try {
        root = support::json::parse(text);
    } catch (const std::exception& e) {
        LOG_ERROR("[load_shared_env] Failed to parse settings.json: {}", e.what());
        return finish();
    }
    // find runs only on an object. The test below checks is_object first as well, so env is
    // dereferenced only when it points at a member.
    auto env = root.is_object() ? root.find("env") : root.end();
    if (!root.is_object() || env == root.end() || !env->is_object()) {
        LOG_WARN("[load_shared_env] No 'env' section found in settings.json");
        return finish();
    }
    LOG_INFO("[load_shared_env] Found {} environment variables in settings.json", env->size());
    // json keeps object members in ascending byte order of the names.
    for (auto it = env->begin(); it != env->end(); ++it) {
        // Numbers, booleans, null and nested values are left out: {"A":"1","B":2} logs 2 variables
        // found but returns only A.
        if (!it->is_string()) continue;
        const std::string value = it->get<std::string>();
        LOG_INFO("[load_shared_env] Loading env: {} = {}", it.key(), log::masked(it.key(), value));
        out[it.key()] = value;
    }
    return finish();
}

}  // namespace varnel::cli_discovery
