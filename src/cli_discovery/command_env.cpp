// The blocking twin of a Claude run's child command: the program with the application's own
// environment, the NVM folder in front of PATH for an NVM install, and the string members of the
// `env` object of ~/.claude/settings.json. Callers add arguments, streams and a process group.
#include <cstdlib>
#include <filesystem>

#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "support/log.hpp"

namespace varnel::cli_discovery {

static constexpr std::string_view kLogTarget = "varnel::cli_discovery::command_env";

namespace fs = std::filesystem;

void apply_settings_env(const json& settings, support::process::Env& env, std::string_view log_target) {
    if (!settings.is_object()) return;
    auto it = settings.find("env");
    if (it == settings.end() || !it->is_object()) return;
    VARNEL_LOG_AT(log::Level::Info, log_target, "Loading {} custom environment variables from settings.json",
                  it->size());
    for (auto member = it->begin(); member != it->end(); ++member) {
        if (!member->is_string()) continue;
        const auto& value = member->get_ref<const std::string&>();
        VARNEL_LOG_AT(log::Level::Info, log_target, "Setting custom env var: {}={}", member.key(),
                      log::masked(member.key(), value));
        env[member.key()] = value;
    }
}

void put_nvm_folder_first(const std::string& program, support::process::Env& env, std::string_view log_target) {
    if (program.find("/.nvm/versions/node/") == std::string::npos &&
        program.find("\\.nvm\\versions\\node\\") == std::string::npos)
        return;
    const fs::path parent = fs::path(program).parent_path();
    if (parent.empty()) return;
    const char* raw = std::getenv("PATH");
    const std::string current = raw ? raw : "";
    if (current.find(parent.string()) != std::string::npos) return;
    VARNEL_LOG_AT(log::Level::Debug, log_target, "Adding NVM bin directory to PATH: {}", parent.string());
    env["PATH"] = parent.string() + ":" + current;
}

support::process::SpawnOptions create_command_with_env(const std::string& program) {
    support::process::SpawnOptions cmd;
    cmd.argv = {program};
    support::process::Env env = support::process::current_env();
    put_nvm_folder_first(program, env, kLogTarget);

    if (auto home = detail::user_home()) {
        const fs::path settings = fs::path(*home) / ".claude" / "settings.json";
        try {
            if (detail::exists(settings.string())) {
                apply_settings_env(support::json::parse(detail::read_text(settings)), env, kLogTarget);
            }
        } catch (const std::exception&) {
            // An unreadable or malformed settings file adds nothing.
        }
    }
    cmd.env = std::move(env);
    cmd.new_process_group = false;
    return cmd;
}

}  // namespace varnel::cli_discovery
