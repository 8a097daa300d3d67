// Gemini runs: one `gemini` child per prompt on the shared run engine, its stream-json output
// converted for the pages, and cancellation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/gemini/types.hpp"
#include "process/run_engine.hpp"
#include "process/run_table.hpp"
#include "support/process.hpp"

namespace varnel::commands::gemini {

// The running Gemini children, keyed by the backend session id ("gemini-" + UUID v4). Dropping
// the state kills every run the engine still has (their whole process groups).
class GeminiProcessState {
public:
    GeminiProcessState() : shared(std::make_shared<process::RunTable>()) {}
    GeminiProcessState(const GeminiProcessState&) = delete;
    GeminiProcessState& operator=(const GeminiProcessState&) = delete;

    std::shared_ptr<process::RunTable> shared;
    process::RunEngine engine;  // last member: dropped first, while `shared` is still there
};

struct GeminiExecutionOptions {
    std::string projectPath;
    std::string prompt;
    std::optional<std::string> model;
    std::optional<std::string> approvalMode;
    std::optional<std::vector<std::string>> includeDirectories;
    std::optional<std::string> sessionId;
    std::optional<bool> debug;
    // The user chose to trust the project folder for this run (the CLI refuses headless runs in
    // folders it does not trust).
    std::optional<bool> trustWorkspace;
};
VARNEL_RECORD(GeminiExecutionOptions, projectPath, prompt, model, approvalMode, includeDirectories, sessionId, debug,
              trustWorkspace)

// The executable found by the shared finder. Throws varnel::Error
// "Gemini CLI not found. Install with: npm install -g @google/gemini-cli".
std::string find_gemini_cli();

// The CLI arguments of a run (the prompt is not among them).
std::vector<std::string> build_gemini_args(const GeminiExecutionOptions& options, const GeminiConfig& config);

// The app_settings key of the base address used when a key-based run has none configured, and
// its default (the vendor's official API address).
inline constexpr const char* kDefaultBaseUrlSetting = "gemini_default_base_url";
inline constexpr const char* kOfficialBaseUrl = "https://generativelanguage.googleapis.com";

// The child's environment: `inherited`, then the shared environment, the entries of the current
// provider's `.env` that are not set yet, the Gemini environment of the settings with its
// authentication method, the API key under the one name the method reads, and the base address
// as GOOGLE_GEMINI_BASE_URL (the stored default for a key-based run that names none).
support::process::Env build_gemini_env(support::process::Env inherited,
                                       const std::map<std::string, std::string>& shared_env, const GeminiConfig& config,
                                       const std::string& default_base_url, bool trust_workspace,
                                       const std::map<std::string, std::string>& provider_env = {});

// True when a chat holds something besides the CLI's own session-context preamble: today's CLI
// refuses to resume a chat of which nothing else is left.
bool chat_can_resume(const GeminiSessionDetail& chat);

// Exit codes of today's CLI with a meaning of their own.
inline constexpr int kUntrustedFolderExit = 55;
inline constexpr int kApiErrorExit = 145;

}  // namespace varnel::commands::gemini
