// Finding the `claude` executable: the remembered path in app_settings when it still works,
// otherwise the Claude installation list handed to the universal finder, the winner remembered.
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "cli_discovery/path_store.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::cli_discovery {

// Resolves the claude executable in two stages. find_claude_binary first tries the remembered path
// and returns it if it still runs; otherwise it asks the finder, which calls
// find_standard_installations only if its own search came up empty, and stores the winner. That
// fallback has each search step append to one list of Found entries, then runs all their versions
// together and drops duplicates and failures. The order of the steps therefore decides which tag a
// path keeps and its place in the result. The path store is shared and reached under g_store_mu.
static constexpr std::string_view kLogTarget = "varnel::cli_discovery::claude_discovery";

namespace {

// Held while the store's callbacks run, not just while they are looked up. A callback that came
// back into set_claude_path_store or one of these helpers on the same thread would deadlock,
// because std::mutex is not recursive.
std::mutex g_store_mu;

// Built on first use, so it doesn't depend on the initialisation order of other statics. Callers
// hold g_store_mu for as long as they use the reference.
ClaudePathStore& path_store() {
    static ClaudePathStore store;
    return store;
}

// Without a read callback this reports nothing remembered, and each search then starts from
// scratch.
std::optional<RememberedClaudePath> read_remembered_path() {
    std::lock_guard g(g_store_mu);
    return path_store().read ? path_store().read() : std::nullopt;
}

void forget_remembered_path() {
    std::lock_guard g(g_store_mu);
    if (path_store().forget) path_store().forget();
}

// Does nothing when no callback is installed. An exception from the callback passes through to
// find_claude_binary, which logs it.
void remember_path(const std::string& path) {
    std::lock_guard g(g_store_mu);
    if (path_store().remember) path_store().remember(path);
}
// Shared by the log line and the thrown Error so that both carry the same text.
constexpr const char* kNotFound = "No working Claude CLI installation found";

// The installations found so far, in the order found; their `--version` runs are made together
// once the list is complete (each starts the CLI, and none depends on another).
struct Found {
    std::string path;
    // Becomes the installation's source. The "nvm (" form is also parsed again in
    // working_installations, so the two places must agree on it.
    std::string tag;
    bool bare = false;  // the bare name through PATH: kept only when its run succeeds
};

// Leaves bare false, which marks the entry as a path that was found on disk.
void append_found(std::vector<Found>& out, const std::string& path, const std::string& tag) {
    out.push_back(Found{path, tag});
}

// `which claude` with the login shell's PATH; the trimmed output, or nullopt.
std::optional<std::string> run_which(const char* path_log, const std::optional<std::string>& shell_path) {
    if (shell_path) LOG_DEBUG("{}{}", path_log, *shell_path);
    auto r = detail::run({"which", "claude"}, shell_path, kProbeLimit);
    if (!r.started || !r.ok) return std::nullopt;
    std::string text = detail::trim(support::files::lossy_utf8(r.out));
    if (text.empty()) return std::nullopt;
    return text;
}

// Without a newline, find gives npos and substr takes the whole text, so one-line answers need no
// special case.
std::string first_line(const std::string& text) {
    return detail::trim(text.substr(0, text.find('\n')));
}

// Used for both readings of the `which` answer. A path that doesn't exist is logged and left out,
// so shell messages never reach the version runs.
void add_which_result(std::vector<Found>& out, const std::string& path) {
    LOG_DEBUG("'which' found claude at: {}", path);
    if (detail::exists(path))
        append_found(out, path, "which");
    else
        LOG_WARN("Path from 'which' does not exist: {}", path);
}

std::vector<std::string> sorted_nvm_names(const std::string& versions) {
    auto names = collect_subdirectory_names(versions);
    // The arguments are swapped to sort in descending order; names that compare equal keep the
    // order in which they were listed.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return compare_versions(b, a) == std::strong_ordering::less;
    });
    return names;
}

// Prefers npm's own answer, ignoring an empty one and the literal word "undefined". If that fails,
// the first of three usual folders that exists is taken. Only the prefix folder is established
// here; whether it holds claude is checked in search_macos_folders.
std::optional<std::string> npm_prefix(const std::string& home, const std::optional<std::string>& shell_path) {
    auto r = detail::run({"npm", "config", "get", "prefix"}, shell_path, kProbeLimit);
    if (r.started && r.ok) {
        std::string p = detail::trim(support::files::lossy_utf8(r.out));
        if (!p.empty() && p != "undefined") {
            LOG_DEBUG("npm prefix: {}", p);
            return p;
        }
    }
    for (const std::string& f : {home + "/.npm-global", fixed_path("/usr/local"), fixed_path("/opt/homebrew")})
        if (detail::exists(f)) {
            LOG_DEBUG("Using fallback npm prefix: {}", f);
            return f;
        }
    return std::nullopt;
}

}  // namespace

// Returns nullopt when the program can't be started, when its run fails and when no version can be
// read from its output; only the log tells the first two apart.
std::optional<std::string> get_claude_version(const std::string& path) {
    LOG_DEBUG("Getting version for Claude at: {}", path);
    auto r = detail::probe_version(path);
    if (!r.started) {
        LOG_DEBUG("Failed to execute version command for {}: {}", path, r.error);
        return std::nullopt;
    }
    if (!r.ok) {
        LOG_DEBUG("Claude version command failed with stderr: {}", support::files::lossy_utf8(r.err));
        return std::nullopt;
    }
    auto v = extract_version(r.out);
    LOG_DEBUG("Successfully got version: {}", v.value_or("None"));
    return v;
}

// Judges by the success of the run alone, so an executable whose output contains no recognisable
// version still passes.
bool test_claude_binary(const std::string& path) {
    LOG_DEBUG("Testing Claude binary at: {}", path);
    auto r = detail::probe_version(path);
    if (!r.started) {
        LOG_DEBUG("Failed to test Claude binary: {}", r.error);
        return false;
    }
    LOG_DEBUG("Claude binary test result: success={}", r.ok);
    return r.ok;
}

namespace {

// 1. `which claude`; its answer, read again by the alias step.
std::optional<std::string> search_which(std::vector<Found>& out, const std::optional<std::string>& shell_path) {
    LOG_DEBUG("Trying 'which' to find claude binary...");
    const auto which_text = run_which("Setting PATH for 'which' command: ", shell_path);
    // Only the first line is tried as a path here, but the full text is returned because the alias
    // step has to search all of it. An alias message fails the existence check and adds nothing.
    if (which_text) add_which_result(out, first_line(*which_text));
    return which_text;
}

// 2. which, reading a shell alias answer ("claude: aliased to <path>"). The same command with
// the same PATH: its answer is read once more rather than asked for again.
void search_which_alias(std::vector<Found>& out, const std::optional<std::string>& which_text,
                        const std::optional<std::string>& shell_path) {
    LOG_DEBUG("Trying 'which' with alias parsing...");
    if (shell_path) LOG_DEBUG("Setting PATH for 'which' alias parsing: {}", *shell_path);
    if (const auto& text = which_text) {
        std::string path;
        const std::string marker = "aliased to";
        auto at = text->find(marker);
        // For "claude: aliased to /opt/claude" the marker starts at position 8, and trimming what
        // follows it leaves /opt/claude. Text after a second marker is cut off.
        if (text->starts_with("claude:") && at != std::string::npos) {
            auto rest = text->substr(at + marker.size());
            path = detail::trim(rest.substr(0, rest.find(marker)));
        } else {
            // A plain answer yields the path that search_which has already added. The repeated
            // entry is harmless, since working_installations keeps the first one for each path.
            path = first_line(*text);
        }
        add_which_result(out, path);
    }
}

// 3. NVM versions, newest first
void search_nvm(std::vector<Found>& out, const std::optional<std::string>& home) {
    std::error_code ec;
    if (home) LOG_DEBUG("Checking NVM directory: {}/.nvm/versions/node", *home);
    // The error_code overload makes an unreadable or missing folder count as absent instead of
    // throwing.
    if (home && std::filesystem::is_directory(*home + "/.nvm/versions/node", ec)) {
        const std::string versions = *home + "/.nvm/versions/node";
        auto names = sorted_nvm_names(versions);
        LOG_INFO("Found {} NVM node versions, sorted by version (newest first)", names.size());
        // The list already holds earlier finds, so the totals logged below are differences from
        // this size.
        std::size_t before = out.size();
        for (const auto& name : names) {
            std::string path = versions + "/" + name + "/bin/claude";
            // A Node version without claude installed is normal and is passed over without a
            // message.
            if (!detail::is_file(path)) continue;
            LOG_INFO("Found Claude in NVM node {}: {}", name, path);
            append_found(out, path, "nvm (" + name + ")");
        }
        if (out.size() > before)
            LOG_INFO("Total NVM Claude installations found: {} (will prefer newest version)", out.size() - before);
    }
}

// 4. standard folders
void search_standard_folders(std::vector<Found>& out, const std::optional<std::string>& home) {
    // Without a home even the two system paths at the end of the table are not tried here;
    // search_macos_folders lists both again and needs no home for them.
    if (!home) return;
    const std::pair<std::string, const char*> paths[] = {
        {*home + "/.claude/local/claude", "claude-local"},
        {*home + "/.local/bin/claude", "local-bin"},
        {*home + "/.npm-global/bin/claude", "npm-global"},
        {*home + "/.yarn/bin/claude", "yarn"},
        {*home + "/.bun/bin/claude", "bun"},
        {*home + "/bin/claude", "home-bin"},
        {*home + "/node_modules/.bin/claude", "node-modules"},
        {*home + "/.config/yarn/global/node_modules/.bin/claude", "yarn-global"},
        {fixed_path("/usr/local/bin/claude"), "usr-local-bin"},
        {fixed_path("/opt/homebrew/bin/claude"), "homebrew"},
    };
    // Being searched before the macOS folders, this table gives shared paths their tag:
    // /usr/local/bin/claude stays "usr-local-bin" although it is listed later as "homebrew-intel".
    for (const auto& [path, tag] : paths)
        if (detail::is_file(path)) {
            LOG_DEBUG("Found claude at standard path: {} ({})", path, tag);
            append_found(out, path, tag);
        }
}

// 6. Windows install folders (found only where those variables are set)
void search_windows_folders(std::vector<Found>& out) {
    // Each folder offers the .cmd launcher before the name without extension, and only those that
    // are files get added. A variable that is unset contributes no paths.
    std::vector<std::pair<std::string, std::string>> paths;
    for (auto [var, tag] : {std::pair{"ProgramFiles", "nodejs"}, std::pair{"ProgramFiles(x86)", "nodejs-x86"}})
        if (auto v = detail::env_var(var)) {
            paths.emplace_back(*v + "\\nodejs\\claude.cmd", tag);
            paths.emplace_back(*v + "\\nodejs\\claude", tag);
        }
    if (auto v = detail::env_var("APPDATA")) {
        paths.emplace_back(*v + "\\npm\\claude.cmd", "npm-appdata");
        paths.emplace_back(*v + "\\npm\\claude", "npm-appdata");
    }
    for (const auto& [path, tag] : paths)
        if (detail::is_file(path)) {
            LOG_DEBUG("Found claude at Windows path: {} ({})", path, tag);
            append_found(out, path, tag);
        }
}

// 7. macOS install folders, the npm prefix (asked for in the background) among them
void search_macos_folders(std::vector<Found>& out, const std::optional<std::string>& home,
                          std::future<std::optional<std::string>>& prefix) {
    // This list only proposes paths; the loop at the end keeps those that are files. Repeating
    // paths from earlier steps is fine, because the first entry for a path wins later.
    std::vector<std::pair<std::string, std::string>> list = {
        {fixed_path("/usr/local/bin/claude"), "homebrew-intel"},
        {fixed_path("/opt/homebrew/bin/claude"), "homebrew-arm"},
        {fixed_path("/opt/local/bin/claude"), "macports"},
        {fixed_path("/usr/local/share/npm/bin/claude"), "npm-system"},
        {fixed_path("/opt/homebrew/lib/node_modules/@anthropic-ai/claude-code/bin/claude.js"), "homebrew-npm"},
        {fixed_path("/usr/local/lib/node_modules/@anthropic-ai/claude-code/bin/claude.js"), "npm-lib"},
        {fixed_path("/usr/bin/claude"), "system"},
    };
    if (home) {
        const std::pair<const char*, const char*> home_paths[] = {
            {"/npm/bin/claude", "npm-custom"},
            {"/.npm/bin/claude", "npm-hidden"},
            {"/Library/pnpm/claude", "pnpm-library"},
            {"/.local/share/pnpm/claude", "pnpm-local"},
            {"/.pnpm-global/bin/claude", "pnpm-global"},
            {"/.n/bin/claude", "n-version"},
            {"/.asdf/shims/claude", "asdf"},
            {"/.volta/bin/claude", "volta"},
            {"/.fnm/aliases/default/bin/claude", "fnm"},
            {"/.local/share/fnm/aliases/default/bin/claude", "fnm-local"},
            {"/Library/Application Support/fnm/aliases/default/bin/claude", "fnm-app-support"},
            {"/.nvm/current/bin/claude", "nvm-current"},
            {"/node_modules/.bin/claude", "home-node-modules"},
        };
        for (const auto& [rel, tag] : home_paths) list.emplace_back(*home + rel, tag);

        // Waits here until npm has answered. The call must stay inside the home check: the future
        // is filled only when a home exists, and get on an empty future is undefined. It also
        // works just once.
        if (auto p = prefix.get()) {
            std::string path = *p + "/bin/claude";
            // A prefix whose path is already listed keeps the more specific tag: with $HOME/.npm
            // as prefix, the path is there as "npm-hidden" and no "npm-prefix" entry is added.
            bool listed = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == path; });
            if (!listed) {
                LOG_DEBUG("Adding npm prefix path: {}", path);
                list.emplace_back(path, "npm-prefix");
            }
        }

        const std::string versions = *home + "/.nvm/versions/node";
        // The names are taken unsorted. The newest-first order comes from search_nvm, whose
        // earlier entries for these paths win when duplicates are dropped.
        for (const auto& name : collect_subdirectory_names(versions)) {
            std::string path = versions + "/" + name + "/bin/claude";
            if (detail::exists(path)) list.emplace_back(path, "nvm-" + name);
        }

        for (const std::string& root : {*home + "/.fnm/node-versions", *home + "/.local/share/fnm/node-versions",
                                        *home + "/Library/Application Support/fnm/node-versions"})
            for (const auto& name : collect_subdirectory_names(root)) {
                // fnm keeps each Node version one level deeper than nvm does, under an
                // installation folder.
                std::string path = root + "/" + name + "/installation/bin/claude";
                if (detail::exists(path)) list.emplace_back(path, "fnm-" + name);
            }
    }
    for (const auto& [path, tag] : list)
        if (detail::is_file(path)) {
            LOG_DEBUG("Found claude at macOS path: {} ({})", path, tag);
            append_found(out, path, tag);
        }
}

// The entries found, each with its version; then 8. the first entry of each exact path, and
// 9. working ones only. The version runs of every entry go at once; an executable asked twice
// runs once, and that run answers for both the version and the check.
std::vector<ClaudeInstallation> working_installations(const std::vector<Found>& out) {
    std::vector<std::string> paths;
    for (const auto& f : out) paths.push_back(f.path);
    // runs[i] answers out[i], so the paths must be handed over in list order, with duplicates left
    // in.
    auto runs = detail::probe_versions(paths);
    std::vector<ClaudeInstallation> found;
    std::map<std::string, detail::RunResult> run_of;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& f = out[i];
        const auto& r = runs[i];
        // emplace ignores a path that is already present, so all entries with the same path are
        // judged by the result of the first.
        run_of.emplace(f.path, r);
        if (f.bare) {
            // A bare name that doesn't run is dropped silently, because claude missing from PATH
            // is not a broken installation. Failed entries with a real path go on to the second
            // loop, where a warning is logged.
            if (!r.started || !r.ok) continue;
            LOG_DEBUG("{} is available in PATH", "claude");
            found.push_back(ClaudeInstallation{f.path, f.tag, extract_version(r.out), 1});
            continue;
        }
        LOG_DEBUG("Getting version for Claude at: {}", f.path);
        std::optional<std::string> version;
        if (!r.started)
            LOG_DEBUG("Failed to execute version command for {}: {}", f.path, r.error);
        else if (!r.ok)
            LOG_DEBUG("Claude version command failed with stderr: {}", support::files::lossy_utf8(r.err));
        else
            version = extract_version(r.out);
        // Cuts the Node version out of the tag: "nvm (v20.1.0)" has 13 characters, so substr(5, 7)
        // gives v20.1.0. The "nvm-" tags of the macOS step don't match the prefix.
        if (f.tag.starts_with("nvm (") && version)
            LOG_INFO("  -> Claude version: {} (Node {})", *version, f.tag.substr(5, f.tag.size() - 6));
        found.push_back(ClaudeInstallation{f.path, f.tag, version, 1});
    }

    std::set<std::string> seen;
    std::vector<ClaudeInstallation> working;
    for (auto& inst : found) {
        // Compares the text of the paths, not the files behind them. A link and its target both
        // remain, as do the bare name "claude" and the full path it leads to.
        if (!seen.insert(inst.path).second) continue;
        // The lookup can't fail, since the first loop stored a run for every path that reached
        // found.
        const auto& r = run_of.at(inst.path);
        LOG_DEBUG("Testing Claude binary at: {}", inst.path);
        // The entry is moved only on this branch; the warning on the other one still reads its
        // path.
        if (r.started && r.ok)
            working.push_back(std::move(inst));
        else
            LOG_WARN("Claude installation at {} is not functional, removing from list", inst.path);
    }
    return working;
}

}  // namespace

std::vector<ClaudeInstallation> find_standard_installations() {
    std::vector<Found> out;
    const auto home = detail::env_home();
    // One login-shell query serves both `which` steps and the npm prefix.
    const std::optional<std::string> shell_path = get_shell_path();
    // `npm config get prefix` starts Node; it runs while the folders are searched.
    std::future<std::optional<std::string>> prefix;
    if (home) {
        // Copies the home string but only refers to shell_path, so the task must finish before
        // shell_path is destroyed. Declaring prefix after it guarantees that: locals are destroyed
        // in reverse order, and the destructor of a future from std::async waits for a running
        // task.
        auto ask = [h = *home, &shell_path] { return npm_prefix(h, shell_path); };
        try {
            prefix = std::async(std::launch::async, ask);
        } catch (const std::system_error&) {
            prefix = std::async(std::launch::deferred, ask);  // no thread to be had: asked when needed
        }
    }

    // The complete `which` answer passes from this step to the next, so the two must stay in this
    // order.
    const auto which_text = search_which(out, shell_path);
    search_which_alias(out, which_text, shell_path);
    search_nvm(out, home);
    search_standard_folders(out, home);
    // 5. the bare name through PATH (kept once its run has succeeded)
    out.push_back(Found{"claude", "PATH", true});
    search_windows_folders(out);
    // Waits for the npm answer, so running it as the last search gives npm the time the other
    // steps take.
    search_macos_folders(out, home, prefix);
    return working_installations(out);
}

// Replaces all callbacks at once. Passing a default ClaudePathStore leaves them empty, which turns
// remembering off.
void set_claude_path_store(ClaudePathStore store) {
    std::lock_guard g(g_store_mu);
    path_store() = std::move(store);
}

// Returns a path or throws an Error when neither the remembered path nor the searches yield a
// candidate. A remembered path that works ends the call at once, so better candidates installed
// since then are not looked for.
std::string find_claude_binary(shell::App& /*app*/) {
    LOG_INFO("========================================");
    LOG_INFO("Starting Claude CLI binary search...");
    LOG_INFO("========================================");
    LOG_INFO("Platform: macOS");

    if (auto stored = read_remembered_path()) {
        // When the version changed, the stored path is passed over without being tested, and the
        // search below picks again.
        if (stored->version_changed) {
            LOG_INFO("App version changed from {} to {}, clearing CLI path cache",
                     stored->previous_version.value_or("None"), kAppVersionMarker);
        } else if (stored->path) {
            const std::string& path = *stored->path;
            LOG_INFO("Found cached claude path in database: {}", path);
            // Checking the file first avoids starting a process for a path that has gone, and lets
            // the log tell a missing file from one that fails to run.
            if (!detail::is_file(path)) {
                LOG_WARN("❌ Cached claude path no longer exists: {}", path);
                forget_remembered_path();
            } else if (test_claude_binary(path)) {
                LOG_INFO("✅ Using cached Claude CLI path: {}", path);
                return path;
            } else {
                LOG_WARN("❌ Cached claude path exists but is not executable: {}", path);
                forget_remembered_path();
            }
        }
    }

    LOG_INFO("No valid cached path found, starting fresh discovery...");
    // The installations of the standard folders rank after every candidate of the finder's own
    // search (kind 5): they are gathered only when that search found nothing.
    auto result = find_cli_binary_or("claude", "CLAUDE_PATH", "claude", [] {
        // Converts each installation into a finder candidate, carrying over the version already
        // read, so nothing has to be run again for it here. Their order is preserved.
        std::vector<BinaryCandidate> extra;
        for (auto& inst : find_standard_installations())
            extra.push_back(BinaryCandidate{inst.path, inst.source, inst.version, inst.install_kind, 5});
        return extra;
    });
    if (!result.best) {
        LOG_ERROR("❌ {}", kNotFound);
        throw Error(kNotFound);
    }
    const auto& best = *result.best;
    LOG_INFO("========================================");
    LOG_INFO("✅ Selected Claude CLI: {}", best.path);
    LOG_INFO("   Version: {}", best.version.value_or("unknown"));
    LOG_INFO("   Source: {}", best.source);
    LOG_INFO("========================================");
    // Storing the path is optional: if it fails, the path found is still returned and the next
    // call merely has to search again.
    try {
        remember_path(best.path);
        LOG_INFO("Stored claude path in database: {}", best.path);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to store claude path in database: {}", e.what());
    }
    return best.path;
}

// Drops the answers it receives, so a later search gains only from what the probe functions retain
// themselves. It returns nothing and gives no sign of whether claude was found.
void prefetch_claude_probes() {
    // The candidates of the finder's own search: the `CLAUDE_PATH` value, what PATH names, the
    // common folders and the binaries.json paths (a custom path set on the pages among them).
    // They include what the first find_claude_binary runs, be it a discovery or the check of a
    // remembered path. Nothing is read from or written to the settings, nothing is chosen.
    auto paths = detail::finder_candidate_paths("claude", "CLAUDE_PATH", "claude");
    if (paths.empty()) return;
    LOG_DEBUG("Asking {} Claude CLI candidate(s) for their version ahead of the first run", paths.size());
    detail::probe_versions(paths);
}

}  // namespace varnel::cli_discovery
