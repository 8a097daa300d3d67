// The shared CLI-location steps; see cli_location.hpp.
#include "commands/cli_location/cli_location.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/storage/app_settings.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace varnel::commands::cli_location {

namespace proc = support::process;

namespace {

// Expands only where a CliTool named `tool` is in scope, since the log target is taken from it.
// The level is pasted as an enumerator name: TOOL_LOG(Warn, ...) logs at
// ::varnel::log::Level::Warn.
#define TOOL_LOG(level, ...) VARNEL_LOG_AT(::varnel::log::Level::level, tool.log_target, __VA_ARGS__)

enum class Kind { Missing, File, Other };

// stat follows links, so a link to a regular file is a File and a dangling link is Missing. Every
// other stat failure, such as a folder that may not be searched, counts as Missing too.
Kind kind_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

}  // namespace

namespace {
// Kept as a plain count of milliseconds in an atomic, so the limit can be changed while probes on
// other threads read it.
std::atomic<std::int64_t> g_probe_limit_ms{5000};
}

std::chrono::milliseconds probe_limit() {
    return std::chrono::milliseconds(g_probe_limit_ms.load());
}
void set_probe_limit(std::chrono::milliseconds limit) {
    g_probe_limit_ms = limit.count();
}

bool ProbeResult::ok() const {
    // The error has to be tested as well: after a failed start or a timeout `status` still holds
    // its default 0, which reads as a clean exit.
    return !error && proc::exited_ok(status);
}

std::string ProbeResult::exit_code_text() const {
    return support::text::debug_optional(proc::exit_code(status));
}

// Failures come back in `error` instead of being thrown, so callers look at that field before they
// use the status or the output.
ProbeResult run_probe(std::vector<std::string> argv, const std::optional<std::string>& path_env,
                      std::optional<std::chrono::milliseconds> own_limit) {
    ProbeResult r;
    proc::SpawnOptions opts;
    opts.argv = std::move(argv);
    if (path_env) cli_discovery::set_command_path(opts, *path_env);
    try {
        const auto limit = own_limit.value_or(probe_limit());
        auto c = proc::run_capture(opts, limit);
        // Output captured before the timeout is dropped: only the error is set, for example "timed
        // out after 5000 ms" with the default limit.
        if (c.timed_out) {
            r.error = "timed out after " + std::to_string(limit.count()) + " ms";
            return r;
        }
        r.status = c.status;
        r.out = std::move(c.out);
        r.err = std::move(c.err);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

namespace {
// A file whose `--version` answered once answers from memory while it is unchanged: checking a
// path and then pinning it (and the installation check after it) start the CLI once, not three
// times, which for a CLI that needs seconds to start is most of a settings page's wait.
ProbeResult remembered_probe(const std::string& program, std::chrono::milliseconds limit) {
    auto r = cli_discovery::remembered_version_probe(program, limit);
    ProbeResult out;
    out.error = std::move(r.error);
    out.status = r.status;
    out.out = std::move(r.out);
    out.err = std::move(r.err);
    return out;
}
}  // namespace

ProbeResult probe_version(const std::string& program) {
    return remembered_probe(program, probe_limit());
}

ProbeResult probe_version(const CliTool& tool, const std::string& program) {
    // With the default limit a slow starter gets 10000 ms. The limit is read at each call, so a
    // shortened one is doubled in the same way.
    return remembered_probe(program, tool.slow_start ? probe_limit() * 2 : probe_limit());
}

std::optional<std::string> version_text(const ProbeResult& probe) {
    // The order decides: stderr is used only when stdout is empty after trimming, so a stdout of
    // just a newline does not hide a version printed to stderr.
    for (const std::string* stream : {&probe.out, &probe.err}) {
        std::string t = support::text::trim(support::files::lossy_utf8(*stream));
        if (!t.empty()) return t;
    }
    return std::nullopt;
}

// The exit status is judged first, so a failing program is refused even if it prints the marker.
// Only the output is lowered before the search, so the marker itself must be written in lower
// case: "codex-cli" matches "Codex-CLI 0.177.3".
bool is_tool_version(const CliTool& tool, const ProbeResult& probe) {
    if (!probe.ok()) return false;
    if (tool.version_marker.empty()) return true;
    const auto text = version_text(probe);
    if (!text) return false;
    std::string lower = *text;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(tool.version_marker) != std::string::npos;
}

// Makes the same checks in the same order as set_custom_path, but answers false where that one
// throws. Keep the two in step, or a path accepted here could be refused when it is pinned. The
// file type is looked at first, so no child is started for a missing path or a folder.
bool validate_path(const CliTool& tool, const std::string& path) {
    TOOL_LOG(Info, "[{}] Validating path: {}", tool.log_tag, path);
    const std::string normalized = cli_discovery::normalize_cli_path(path);
    switch (kind_of(normalized)) {
        case Kind::Missing:
            TOOL_LOG(Warn, "[{}] Path does not exist: {}", tool.log_tag, normalized);
            return false;
        case Kind::Other:
            TOOL_LOG(Warn, "[{}] Path is not a file: {}", tool.log_tag, normalized);
            return false;
        case Kind::File:
            break;
    }
    // Comes after the file check, so a missing path with a bad encoding is answered with false and
    // does not throw.
    if (!support::files::is_valid_utf8(normalized)) throw Error("Invalid path encoding");
    const auto probe = probe_version(tool, normalized);
    if (probe.error) {
        TOOL_LOG(Warn, "[{}] Failed to execute path: {} - {}", tool.log_tag, normalized, *probe.error);
        return false;
    }
    if (is_tool_version(tool, probe)) {
        TOOL_LOG(Info, "[{}] Path validated successfully: {}", tool.log_tag, normalized);
        return true;
    }
    TOOL_LOG(Warn, "[{}] Path is not a valid {}: {} (exit code: {})", tool.log_tag, tool.display_name, normalized,
             probe.exit_code_text());
    return false;
}

// Nothing is stored until every check has passed, so a refused path leaves the earlier pin as it
// was.
void set_custom_path(const CliTool& tool, const std::string& custom_path) {
    TOOL_LOG(Info, "[{}] Setting custom path: {}", tool.log_tag, custom_path);
    const std::string normalized = cli_discovery::normalize_cli_path(custom_path);
    switch (kind_of(normalized)) {
        case Kind::Missing:
            throw Error("File does not exist");
        case Kind::Other:
            throw Error("Path is not a file");
        case Kind::File:
            break;
    }
    if (!support::files::is_valid_utf8(normalized)) throw Error("Invalid path encoding");
    const auto probe = probe_version(tool, normalized);
    if (probe.error) throw Error(fmt::format("Failed to test {}: {}", tool.display_name, *probe.error));
    if (!is_tool_version(tool, probe)) throw Error(fmt::format("File is not a valid {} executable", tool.display_name));

    // A failure here must not stop the second store: pinned_path falls back to app_settings when
    // binaries.json gives no path that still exists.
    try {
        cli_discovery::set_binary_override_path(tool.section, normalized);
    } catch (const std::exception& e) {
        TOOL_LOG(Warn, "[{}] Failed to update binaries.json: {}", tool.log_tag, e.what());
    }
    storage::write_app_setting_lenient(std::string(tool.settings_key), normalized);
}

// Both stores have to be cleared, because pinned_path accepts a path from either one.
void clear_custom_path(const CliTool& tool) noexcept {
    storage::delete_app_setting_lenient(std::string(tool.settings_key));
    try {
        cli_discovery::clear_binary_override_path(tool.section);
    } catch (const std::exception& e) {
        TOOL_LOG(Warn, "[{}] Failed to clear binaries.json override: {}", tool.log_tag, e.what());
    }
}

std::optional<std::string> pinned_path(const CliTool& tool) noexcept {
    try {
        // An override whose file is gone does not end the search; the app_settings value is tried
        // next. Both reads share one try, so an exception from the first gives nullopt without
        // reading the second.
        if (auto p = cli_discovery::get_binary_override_path(tool.section); p && kind_of(*p) != Kind::Missing) return p;
        if (auto p = storage::read_app_setting(std::string(tool.settings_key)); p && kind_of(*p) != Kind::Missing)
            return p;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace varnel::commands::cli_location
