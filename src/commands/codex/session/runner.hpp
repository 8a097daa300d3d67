// Codex runs: `codex exec` once per prompt, over the shared run engine. This layer adds the
// command line, the environment (shared environment, API key, base URL) and the codex-* events.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "commands/codex/config/user_config.hpp"
#include "process/run_engine.hpp"
#include "process/run_table.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace varnel::commands::codex {

enum class CodexExecutionMode { ReadOnly, FullAuto, DangerFullAccess };

// "read-only", "full-auto", "danger-full-access".
std::string_view mode_json_name(CodexExecutionMode mode);

struct CodexExecutionOptions {
    std::string project_path;
    std::string prompt;
    CodexExecutionMode mode = CodexExecutionMode::ReadOnly;
    std::optional<std::string> model;
    bool json = true;
    std::optional<std::string> output_schema;
    std::optional<std::string> output_file;
    bool skip_git_repo_check = false;
    std::optional<std::string> api_key;
    std::optional<std::string> session_id;  // carried only
    bool resume_last = false;               // carried only
};

// The debug form used by the log, with the API key masked.
std::string debug_form(const CodexExecutionOptions& o);
// First four characters and "..." for a key longer than eight characters, else "...".
std::string mask_key(std::string_view key);

// Running Codex children by backend session id ("codex-<uuid>"). The engine kills every run's
// process group when the state is dropped, so no Codex child outlives the program.
class CodexProcessState {
public:
    CodexProcessState() : processes(std::make_shared<process::RunTable>()) {}
    CodexProcessState(const CodexProcessState&) = delete;
    CodexProcessState& operator=(const CodexProcessState&) = delete;

    std::shared_ptr<process::RunTable> processes;
    process::RunEngine engine;
};

// The relay base URL used as OPENAI_BASE_URL when nothing else names one: app_settings key
// "codex_relay_base_url", else the vendor's official API address.
inline constexpr const char* kDefaultRelayBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kRelayBaseUrlKey = "codex_relay_base_url";
std::string relay_base_url();

struct CodexCommand {
    support::process::SpawnOptions command;
    std::string prompt;
};

// The child command of a run. `resume_target`: nullopt for a new run, a Codex session id, or
// "--last". `shared_env` is the shared environment (load_shared_env); `user` what the user's own
// Codex configuration selects (read_codex_user_config). Throws varnel::Error for a value that
// would be read as an option.
//
// Today's CLI takes its address only from its configuration: a base URL other than the official
// one reaches it as `-c openai_base_url=...` (which the built-in provider reads), and a key only
// ever goes with the address it was given for. The key of a provider whose table names an
// `env_key` is set in that variable from auth.json, where a provider switch puts it.
CodexCommand build_codex_command(const CodexExecutionOptions& options, const std::optional<std::string>& resume_target,
                                 const std::string& program, const std::map<std::string, std::string>& shared_env,
                                 const std::string& relay_url, const CodexUserConfig& user = {});

// Start and register the child; returns the backend session id. Throws varnel::Error
// ("Failed to spawn codex: <error>", "Failed to write prompt to stdin: <error>").
std::string spawn_codex_process(shell::App& app, const CodexCommand& command);

}  // namespace varnel::commands::codex

namespace varnel::support::json {
template <>
struct Read<commands::codex::CodexExecutionOptions> {
    static std::string expected() { return "struct CodexExecutionOptions"; }
    static commands::codex::CodexExecutionOptions from(const varnel::json& v);
    static commands::codex::CodexExecutionOptions from(const varnel::ojson& v) { return from(varnel::json(v)); }
};
}  // namespace varnel::support::json
