/*
 * Answers four commands about the Claude executable: report its path, set one by hand, drop that
 * choice, and check the installed version. The hand-set path is kept as an app setting, which the
 * path query reads before turning to discovery, and it is mirrored as a binary override on a
 * best-effort basis. A new path is stored only after a trial run with --version succeeds. The
 * version check instead asks discovery for the executable and turns failures to find or run it
 * into a status rather than an error.
 */
#include <filesystem>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/claude/binary_commands.hpp"
#include "commands/storage/app_settings.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::binary_commands";

namespace cb = varnel::cli_discovery;
namespace fs = std::filesystem;

namespace {

// The get, set and clear commands must share this key. Changing it leaves paths stored under the
// old key unread.
constexpr const char* kPathKey = "claude_binary_path";

// Group 1 takes in the pre-release and build suffixes, so "1.0.0-beta.2+build5" is kept whole,
// while "1.2" has too few parts and gives no version. A regex exception also ends as nullopt, so
// the caller still gets a status.
std::optional<std::string> find_version(const std::string& out) {
    try {
        support::text::Regex re(R"((\d+\.\d+\.\d+(?:-[a-zA-Z0-9.-]+)?(?:\+[a-zA-Z0-9.-]+)?))");
        auto m = re.match(out);
        if (m && m->size() > 1) return (*m)[1];
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// With both streams present they are joined by a newline. When only err has text, trimming removes
// the leading newline that the join adds.
std::string output_text(const std::string& out, const std::string& err) {
    return support::text::trim(err.empty() ? out : out + "\n" + err);
}

}  // namespace

ClaudeVersionStatus version_status_from_run(std::string_view out_bytes, std::string_view err_bytes, bool exited_ok) {
    std::string out = support::files::lossy_utf8(out_bytes);
    std::string err = support::files::lossy_utf8(err_bytes);
    ClaudeVersionStatus s;
    s.version = find_version(out);
    s.output = output_text(out, err);
    // Both conditions are needed: another program may also print a version, and a failed run may
    // still print the name. Only standard output is searched for the name, so version can be set
    // while is_installed is false.
    s.is_installed = out.find("Claude Code") != std::string::npos && exited_ok;
    return s;
}

namespace {

ojson get_claude_path(shell::Call& call) {
    LOG_INFO("Getting current Claude CLI path");
    if (auto stored = storage::read_app_setting(kPathKey)) {
        LOG_INFO("Found stored Claude path: {}", *stored);
        return *stored;
    }
    std::string path = cb::find_claude_binary(call.app());
    LOG_INFO("Auto-detected Claude path: {}", path);
    return path;
}

ojson set_custom_claude_path(shell::Call& call) {
    auto custom_path = call.arg<std::string>("customPath");
    LOG_INFO("Setting custom Claude CLI path: {}", custom_path);
    std::string path = cb::normalize_cli_path(custom_path);
    // The error_code overloads do not throw on a filesystem error. They return false, so a path
    // that cannot be examined is reported with the same messages as a missing one.
    std::error_code ec;
    if (!fs::exists(path, ec)) throw Error("File does not exist");
    if (!fs::is_regular_file(path, ec)) throw Error("Path is not a file");
    // get_claude_path returns the stored path as a JSON string, and JSON text has to be UTF-8.
    if (!support::files::is_valid_utf8(path)) throw Error("Invalid path encoding");
    support::process::SpawnOptions opts;
    opts.argv = {path, "--version"};
    support::process::CaptureResult run;
    try {
        run = support::process::run_capture(opts, cb::kProbeLimit);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to test Claude CLI: ") + e.what());
    }
    // Checked before the exit status, so that a run over the limit is reported as a timeout and
    // not as an invalid executable.
    if (run.timed_out)
        throw Error("Failed to test Claude CLI: timed out after " + std::to_string(cb::kProbeLimit.count()) + " ms");
    if (!support::process::exited_ok(run.status)) throw Error("File is not a valid Claude CLI executable");

    // Reached only after the checks and the trial run, so a rejected path leaves the earlier
    // setting as it was.
    storage::write_app_setting(kPathKey, path, "Failed to store custom Claude path: ");
    LOG_INFO("Successfully stored custom Claude CLI path: {}", path);
    // The setting is already stored and get_claude_path reads it first, so a failure here is
    // logged and the command still succeeds.
    try {
        cb::set_binary_override_path("claude", path);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to update binaries.json: {}", e.what());
    }
    return nullptr;
}

ojson clear_custom_claude_path(shell::Call&) {
    LOG_INFO("Clearing custom Claude CLI path");
    // Once the setting is gone, get_claude_path falls through to discovery. If the deletion
    // throws, the override is left in place too.
    storage::delete_app_setting(kPathKey, "Failed to clear custom Claude path: ");
    try {
        cb::clear_binary_override_path("claude");
    } catch (const std::exception& e) {
        LOG_WARN("Failed to clear binaries.json override: {}", e.what());
    }
    LOG_INFO("Successfully cleared custom Claude CLI path");
    return nullptr;
}

// This build ships no side executable: the bundled-executable route answers as its creation
// failing.
ClaudeVersionStatus sidecar_version_status() {
    const std::string error = "no bundled executable named claude-code";
    LOG_ERROR("Failed to create sidecar command: {}", error);
    return ClaudeVersionStatus{true, std::nullopt,
                               "Using bundled Claude Code sidecar (command creation failed: " + error + ")"};
}

ojson check_claude_version(shell::Call& call) {
    LOG_INFO("Checking Claude Code version");
    std::string path;
    try {
        path = cb::find_claude_binary(call.app());
    } catch (const std::exception& e) {
        return support::json::write(ClaudeVersionStatus{false, std::nullopt, e.what()});
    }
    // This exact string is a marker for the bundled route and not a path to run, so it must be
    // caught before the spawn below.
    if (path == "claude-code") return support::json::write(sidecar_version_status());
    LOG_DEBUG("Claude path: {}", path);
    support::process::SpawnOptions opts;
    opts.argv = {path, "--version"};
    // Collects a timeout and a failed start alike, so both get the "Command not found" answer. A
    // non-zero exit does not set it and goes on to version_status_from_run, which keeps the
    // program's output.
    std::string error;
    support::process::CaptureResult run;
    try {
        run = support::process::run_capture(opts, cb::kProbeLimit);
        if (run.timed_out) error = "timed out after " + std::to_string(cb::kProbeLimit.count()) + " ms";
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        LOG_ERROR("Failed to run claude command: {}", error);
        return support::json::write(ClaudeVersionStatus{false, std::nullopt, "Command not found: " + error});
    }
    return support::json::write(version_status_from_run(run.out, run.err, support::process::exited_ok(run.status)));
}

const shell::Register kRegister{{
    {"get_claude_path", get_claude_path},
    {"set_custom_claude_path", set_custom_claude_path},
    {"clear_custom_claude_path", clear_custom_claude_path},
    {"check_claude_version", check_claude_version},
}};

}  // namespace

}  // namespace varnel::commands::claude
