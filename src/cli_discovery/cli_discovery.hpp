// Finding the command-line tools: start-up PATH repair, the universal executable finder shared by
// the claude, codex and gemini integrations, the Claude-specific discovery with its remembered
// path, the `binaries.json` override settings, and the shared environment of Claude's
// settings.json.
//
// Everything here blocks (child processes, file and SQLite access); call it from worker tasks,
// except init_shell_environment, which the setup hook runs first on the main thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"

namespace varnel::shell {
class App;
}

namespace varnel::cli_discovery {

// ---- time limits ------------------------------------------------------------------------------

// The login shell's PATH query and every `--version` / `which` / `npm` run are cut short after
// this long; a run cut short counts as one that failed.
inline constexpr std::chrono::milliseconds kShellQueryLimit{5000};
inline constexpr std::chrono::milliseconds kProbeLimit{5000};

// `<path> --version` cut short after `limit`, from the answers the discovery keeps: a successful
// answer is reused while the executable it ran is unchanged on disk, and a second asker while a
// run is under way waits for that run. `error` is set when it could not be run or was cut short;
// `status` is the waitpid status otherwise. A bare name runs through PATH.
struct VersionProbe {
    std::optional<std::string> error;
    int status = 0;
    std::string out;
    std::string err;
};
VersionProbe remembered_version_probe(const std::string& path, std::chrono::milliseconds limit = kProbeLimit);

// ---- search roots (tests) ---------------------------------------------------------------------

// Where the fixed install folders ("/usr/local/bin", "/opt/homebrew/bin", ...) and the home folder
// are looked up. `fixed_root` is prefixed to every fixed absolute folder (empty: the real root);
// `home`, when set, replaces the HOME lookup of this module. Tests point both into a temporary
// tree; the program never changes them.
struct SearchRoots {
    std::string fixed_root;
    std::optional<std::string> home;
};
void set_search_roots(SearchRoots roots);
SearchRoots search_roots();
// `fixed_root` + an absolute fixed folder.
std::string fixed_path(std::string_view absolute);

// ---- versions -----------------------------------------------------------------------------------

// Leading "v" characters dropped, split at ".", only parts that read as u32 kept.
std::vector<std::uint32_t> parse_version_parts(std::string_view text);
// Part by part, a missing part counting as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
// The first "1.2.3[-pre][+build]" in the output (lossy UTF-8), or nullopt.
std::optional<std::string> extract_version(std::string_view output);

// ---- PATH repair --------------------------------------------------------------------------------

// PATH printed by `$SHELL -i -c 'echo $PATH'` (default /bin/zsh), trimmed; nullopt when the shell
// cannot start, fails, prints nothing or exceeds kShellQueryLimit.
std::optional<std::string> get_shell_path();
// Names of the sub-folders of `dir` in listing order (symbolic links not followed, names lossy
// UTF-8); empty when the folder cannot be listed.
std::vector<std::string> collect_subdirectory_names(const std::filesystem::path& dir);
// The ordered PATH entries the repair would set, from the given old PATH and login-shell PATH.
std::vector<std::string> build_repaired_path(std::string_view old_path, const std::optional<std::string>& shell_path);
// Rebuild PATH from version-manager folders, the login shell, the npm prefix, the known tool
// folders and the old PATH, and set it for this process. Never fails.
void init_shell_environment();
// Give one child command an explicit PATH (the rest of its environment inherited unless set).
void set_command_path(support::process::SpawnOptions& cmd, const std::string& path);

// ---- universal finder ---------------------------------------------------------------------------

struct BinaryCandidate {
    std::string path;    // as gathered; without '/' or '\' a bare name
    std::string source;  // "env:<VAR>", "PATH", "common-path", "user-config", "wsl-host", or the caller's tag
    std::optional<std::string> version;  // from `<path> --version`
    std::uint8_t install_kind = 1;
    std::uint8_t kind = 0;  // 0, 1, 3, 4, 5: lower is preferred
};

struct RuntimeEnvironment {
    std::string os;
    std::string arch;
    std::optional<std::string> distro;
    bool wsl = false;
    bool container = false;
};

struct CliSearchResult {
    RuntimeEnvironment runtime;
    std::optional<BinaryCandidate> best;
};

// Gather candidates (environment variable, PATH lookup, common folders, `binaries.json` section,
// WSL host, then `extra` unchanged), probe them with `--version`, order them and return the best.
// Never fails. `section` is "claude", "codex" or "gemini".
CliSearchResult find_cli_binary(std::string_view binary_name, std::string_view env_var, std::string_view section,
                                std::vector<BinaryCandidate> extra = {});
// The same search without extra candidates; `fallback` is asked for them only when the search
// itself found none. Candidates the caller would add with a kind after every kind of the search
// (5) can never win over one the search found, so the answer is that of find_cli_binary with
// them as `extra`, without gathering them in the common case.
CliSearchResult find_cli_binary_or(std::string_view binary_name, std::string_view env_var, std::string_view section,
                                   const std::function<std::vector<BinaryCandidate>()>& fallback);
// find_cli_binary("codex", "CODEX_PATH", "codex").
CliSearchResult find_codex_binary();
// Whether candidate a goes before b in the finder's order.
bool candidate_before(const BinaryCandidate& a, const BinaryCandidate& b);

// ---- binaries.json ------------------------------------------------------------------------------

struct BinarySearchSection {
    std::optional<std::string> override_path;
    std::vector<std::string> search_paths;
};

struct BinarySearchConfig {
    std::optional<BinarySearchSection> claude;
    std::optional<BinarySearchSection> codex;
    std::optional<BinarySearchSection> gemini;
};

// Strict reading of the whole file's text; throws support::json::ReadError (with position for
// syntax errors) on malformed content.
BinarySearchConfig parse_binary_search_config(std::string_view text);
// <home>/.claude/binaries.json, or nullopt without a home folder.
std::optional<std::filesystem::path> binaries_json_path();

// <section>.override_path when it is a string; nullopt on any problem.
std::optional<std::string> get_binary_override_path(std::string_view section);
// Store <section>.override_path, keeping every other key. Throws varnel::Error with the message.
void set_binary_override_path(std::string_view section, const std::string& path);
// Remove <section>.override_path (a missing file is left missing). Throws varnel::Error.
void clear_binary_override_path(std::string_view section);
// "~", "~/x" expanded with the home folder, relative paths joined to the current folder.
// Throws varnel::Error("Path is empty" | "Cannot find home directory" | "Failed to get current dir: ...").
std::string normalize_cli_path(const std::string& input);

// ---- Claude discovery ---------------------------------------------------------------------------

// The version marker stored as `app_version`; a different stored value clears the remembered path.
inline constexpr std::string_view kAppVersionMarker = VARNEL_VERSION;

struct ClaudeInstallation {
    std::string path;
    std::string source;
    std::optional<std::string> version;
    std::uint8_t install_kind = 1;
};

// The remembered `claude_binary_path` when it still works, else a fresh discovery (stored on
// success). Throws varnel::Error("No working Claude CLI installation found").
std::string find_claude_binary(shell::App& app);
// Runs, on the calling thread, the `--version` probes of the finder's own Claude candidates, which
// the first find_claude_binary of this process will ask for, so that their answers are ready when
// a run starts. Stores nothing and chooses nothing. Never fails.
void prefetch_claude_probes();
// Claude installations from which, NVM, standard and platform folders; deduplicated, working ones only.
std::vector<ClaudeInstallation> find_standard_installations();
std::optional<std::string> get_claude_version(const std::string& path);
bool test_claude_binary(const std::string& path);

// ---- blocking Claude commands ------------------------------------------------------------------

// A command for `program`, not yet started: the application's environment, the program's folder
// in front of PATH when it is an NVM install (unless PATH holds it), and every string member of
// the `env` object of <home>/.claude/settings.json. No arguments, working folder, piped streams
// or process group: the caller sets them. Never fails.
support::process::SpawnOptions create_command_with_env(const std::string& program);

// Puts every string member of the `env` object of a parsed settings.json into `env`, logging the
// count and each variable (value masked) under `log_target`. Any other shape adds nothing.
void apply_settings_env(const json& settings, support::process::Env& env, std::string_view log_target);

// When `program` is an NVM install, puts its folder in front of the application's PATH in `env`
// (unless that PATH holds it already), logged under `log_target`. Any other program changes nothing.
void put_nvm_folder_first(const std::string& program, support::process::Env& env, std::string_view log_target);

// ---- shared environment -------------------------------------------------------------------------

// The string members of the `env` object of <.claude>/settings.json; empty on any problem.
std::map<std::string, std::string> load_shared_env();

}  // namespace varnel::cli_discovery
