/*
 * Supplies the lower layer of the discovery: replaceable search roots, home folder lookups, file
 * checks and a time-limited child run. The home lookups and `fixed_path` go through
 * `search_roots`, so one call to `set_search_roots` redirects them together. The roots sit behind
 * a mutex and are handed out as copies, so no caller holds a reference into them after the lock is
 * released.
 */
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "cli_files/claude_files.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/text.hpp"

namespace varnel::cli_discovery {

namespace {
std::mutex g_roots_mu;
SearchRoots g_roots;
}  // namespace

void set_search_roots(SearchRoots roots) {
    std::lock_guard lock(g_roots_mu);
    g_roots = std::move(roots);
}

SearchRoots search_roots() {
    std::lock_guard lock(g_roots_mu);
    return g_roots;
}

std::string fixed_path(std::string_view absolute) {
    // Plain concatenation, because joining with `/` would drop the root before an absolute folder:
    // "/tmp/t" and "/usr/local/bin" give "/tmp/t/usr/local/bin".
    return search_roots().fixed_root + std::string(absolute);
}

void set_command_path(support::process::SpawnOptions& cmd, const std::string& path) {
    // An unset `env` must be filled first, or the child would get PATH as its only variable.
    if (!cmd.env) cmd.env = support::process::current_env();
    (*cmd.env)["PATH"] = path;
}

namespace detail {

std::optional<std::string> env_home() {
    if (auto h = search_roots().home) return h;
    try {
        return support::files::home_var();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> user_home() {
    if (auto h = search_roots().home) return h;
    auto h = support::files::user_home();
    if (!h) return std::nullopt;
    return h->string();
}

std::filesystem::path claude_dir() {
    if (auto h = search_roots().home) {
        std::filesystem::path dir = std::filesystem::path(*h) / ".claude";
        support::files::create_dirs(dir);
        return dir;
    }
    return cli_files::get_claude_dir();
}

std::string read_text(const std::filesystem::path& path) {
    std::string text = support::files::read_file(path);
    if (!support::files::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

bool exists(const std::string& path) {
    // The error_code overload turns a failed lookup, such as a denied folder, into false instead
    // of an exception.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string trim(std::string_view s) {
    return support::text::trim(s);
}

// A variable set to nothing yields an empty string, not nullopt.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !support::files::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Exceptions become `error`. A non-zero exit leaves `error` unset, with `started` true and `ok`
// false.
RunResult run(std::vector<std::string> argv, std::optional<std::string> path_env, std::chrono::milliseconds limit,
              bool new_process_group) {
    RunResult r;
    support::process::SpawnOptions opts;
    opts.argv = std::move(argv);
    opts.new_process_group = new_process_group;
    if (path_env) set_command_path(opts, *path_env);
    try {
        auto c = support::process::run_capture(opts, limit);
        if (c.timed_out) {
            r.error = "timed out after " + std::to_string(limit.count()) + " ms";
            // Returns before `started` and the output are filled in, so partial output is dropped.
            return r;
        }
        r.started = true;
        r.ok = support::process::exited_ok(c.status);
        r.status = c.status;
        r.out = std::move(c.out);
        r.err = std::move(c.err);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

}  // namespace detail
}  // namespace varnel::cli_discovery
