// The Codex CLI location commands over the shared CLI-location steps, and the availability
// check with its fallback list.
#include "commands/codex/config/location.hpp"

#include <cstdlib>
#include <filesystem>

#include "cli_discovery/cli_discovery.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::codex {

static constexpr std::string_view kLogTarget = "varnel::commands::codex::config::location";

namespace fs = std::filesystem;
namespace loc = cli_location;

namespace {

// The error_code form keeps a path that cannot be examined from throwing; it counts as absent.
bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}
// Follows symbolic links, so a codex entry that is a link to a regular file passes.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// HOME as the environment gives it (or the finder's test override).
std::optional<std::string> home_var() {
    // The override wins over the environment. A HOME that is set but empty comes back as an empty
    // text, not as nullopt.
    if (auto h = cli_discovery::search_roots().home) return h;
    if (const char* h = std::getenv("HOME")) return std::string(h);
    return std::nullopt;
}

// Sub-folders of `dir` in listing order.
std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing or unreadable folder sets ec and gives an empty result; an error while stepping
    // ends the walk but keeps the folders found so far. Listing order is unspecified, so among
    // several Node versions the newest need not come first.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that an entry whose kind cannot be read is skipped without
        // ending the loop, which stops on ec.
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) out.push_back(it->path());
    }
    return out;
}

}  // namespace

// Asks the user's login shell for its PATH, since -l makes it read the profile files where folders
// are commonly added. A shell that cannot be run, one that exits with a failure and one that
// prints nothing but white space are all only logged, and control then falls through to the built
// PATH.
std::optional<std::string> codex_login_shell_path(const std::optional<std::string>& home) {
    const char* shell_env = std::getenv("SHELL");
    const std::string shell = shell_env ? shell_env : "/bin/zsh";
    LOG_DEBUG("[Codex] User's default shell: {}", shell);
    auto r = loc::run_probe({shell, "-l", "-c", "echo $PATH"});
    if (r.error) {
        LOG_DEBUG("[Codex] Failed to execute shell: {}", *r.error);
    } else if (!r.ok()) {
        LOG_DEBUG("[Codex] Shell command failed: {}", support::files::lossy_utf8(r.err));
    } else if (auto path = support::text::trim(support::files::lossy_utf8(r.out)); !path.empty()) {
        LOG_INFO("[Codex] Got shell PATH: {}", path);
        return path;
    }
    if (!home) return std::nullopt;
    const std::string h = *home;
    std::string path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + h + "/.local/bin:" + h +
                       "/.npm-global/bin:" + h + "/.volta/bin:" + h + "/.fnm";
    LOG_INFO("[Codex] Constructed fallback PATH: {}", path);
    return path;
}

// Starts up to two child processes, the login shell and then npm, so a call is not cheap. npm gets
// the shell's PATH because it may sit in a folder this process does not have on its own.
std::optional<std::string> codex_npm_prefix(const std::optional<std::string>& home) {
    const auto shell_path = codex_login_shell_path(home);
    auto r = loc::run_probe({"npm", "config", "get", "prefix"}, shell_path);
    if (r.ok()) {
        auto prefix = support::text::trim(support::files::lossy_utf8(r.out));
        // npm prints the word "undefined" for a setting without a value; taken as a prefix it
        // would lead to the path "undefined/bin/codex".
        if (!prefix.empty() && prefix != "undefined") {
            LOG_DEBUG("[Codex] npm prefix: {}", prefix);
            return prefix;
        }
    }
    if (!home) return std::nullopt;
    // The order decides, and only the folder's existence is tested, not whether codex is in it. If
    // <home>/.npm-global is missing and /usr/local is there, /usr/local is the answer even when
    // /opt/homebrew exists too.
    for (const std::string& candidate : {*home + "/.npm-global", cli_discovery::fixed_path("/usr/local"),
                                         cli_discovery::fixed_path("/opt/homebrew")}) {
        if (exists(candidate)) {
            LOG_DEBUG("[Codex] Using fallback npm prefix: {}", candidate);
            return candidate;
        }
    }
    return std::nullopt;
}

// The order of the list is the order of trying, and the caller stops at the first entry that
// works. Most entries are added without looking at the disk; only those under the version
// managers' folders are checked, because their names come from a listing. Without a home folder
// the list is the bare name and the five fixed places.
std::vector<std::string> codex_fallback_candidates(const std::optional<std::string>& home) {
    std::vector<std::string> list{"codex"};
    if (home) {
        const std::string& h = *home;
        for (const char* rel :
             {"/.npm-global/bin/codex", "/.npm/bin/codex", "/npm/bin/codex", "/Library/pnpm/codex",
              "/.local/share/pnpm/codex", "/.pnpm-global/bin/codex", "/.volta/bin/codex", "/.n/bin/codex",
              "/.asdf/shims/codex", "/.local/bin/codex", "/.fnm/aliases/default/bin/codex",
              "/.local/share/fnm/aliases/default/bin/codex",
              "/Library/Application Support/fnm/aliases/default/bin/codex", "/.nvm/current/bin/codex"})
            list.push_back(h + rel);
        if (auto prefix = codex_npm_prefix(home)) {
            const std::string entry = *prefix + "/bin/codex";
            // A prefix of <home>/.npm-global gives a path that is already in the list and is not
            // added again. The comparison sees only what has been added up to here; the fixed
            // places follow later without it.
            if (std::find(list.begin(), list.end(), entry) == list.end()) {
                LOG_DEBUG("[Codex] Adding npm prefix path: {}", entry);
                list.push_back(entry);
            }
        }
        for (const auto& version : subfolders(h + "/.nvm/versions/node"))
            if (auto p = version / "bin" / "codex"; is_file(p)) list.push_back(p.string());
        // fnm keeps each version one level deeper than nvm, under "installation", hence the
        // separate loop.
        for (const char* root : {"/.fnm/node-versions", "/.local/share/fnm/node-versions",
                                 "/Library/Application Support/fnm/node-versions"})
            for (const auto& version : subfolders(h + root))
                if (auto p = version / "installation" / "bin" / "codex"; is_file(p)) list.push_back(p.string());
    }
    for (const char* fixed :
         {"/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/opt/homebrew/lib/node_modules/@openai/codex/bin/codex",
          "/usr/local/lib/node_modules/@openai/codex/bin/codex", "/opt/local/bin/codex"})
        list.push_back(cli_discovery::fixed_path(fixed));
    return list;
}

namespace {

// All three keys are always present, with null where one does not apply. The error is one fixed
// text; what went wrong with each path goes only to the log.
ojson availability(bool available, std::optional<std::string> version) {
    ojson out = ojson::object();
    out["available"] = available;
    out["version"] = version ? ojson(*version) : ojson(nullptr);
    out["error"] = available ? ojson(nullptr) : ojson(kCodexNotFound);
    return out;
}

// Finding a path is not enough: a candidate counts only after it has been run and its answer
// recognised as Codex. The binary from detection is tried first, and if it fails the check moves
// on to the fallback list instead of giving up.
ojson check_codex_availability(shell::Call&) {
    LOG_INFO("[Codex] Checking availability...");
    if (auto best = cli_discovery::find_codex_binary().best) {
        const auto probe = loc::probe_version(best->path);
        if (probe.error) {
            LOG_WARN("[Codex] Failed to run version check for {}: {}", best->path, *probe.error);
        } else if (loc::is_tool_version(kCodexTool, probe)) {
            // Prefers the version the program has just printed, then the one detection noted, then
            // a fixed text, so an available CLI never has a null version.
            const std::string version = loc::version_text(probe).value_or(best->version.value_or("Unknown version"));
            LOG_INFO("[Codex] Available - path: {}, source: {}, version: {}", best->path, best->source, version);
            return availability(true, version);
        } else {
            LOG_WARN("[Codex] Version probe failed for {} (status {}), stderr: {}", best->path, probe.exit_code_text(),
                     support::text::trim(support::files::lossy_utf8(probe.err)));
        }
    }
    // The list is built only at this point, so a check that succeeds through detection does not
    // start the login shell and npm for it.
    for (const auto& entry : codex_fallback_candidates(home_var())) {
        LOG_INFO("[Codex] Fallback trying: {}", entry);
        const auto probe = loc::probe_version(entry);
        if (probe.error) {
            LOG_WARN("[Codex] Fallback command '{}' failed: {}", entry, *probe.error);
            continue;
        }
        // Something that ran but did not answer as Codex is passed over without a log line.
        if (!loc::is_tool_version(kCodexTool, probe)) continue;
        const std::string version = loc::version_text(probe).value_or("Unknown version");
        LOG_INFO("[Codex] Available via fallback - version: {}", version);
        return availability(true, version);
    }
    LOG_ERROR("[Codex] Codex CLI not found via runtime detection or fallback list");
    // Not finding the CLI is an ordinary result here, not an exception as in get_codex_path.
    return availability(false, std::nullopt);
}

ojson validate_codex_path_cmd(shell::Call& call) {
    const auto path = call.arg<std::string>("path");
    return loc::validate_path(kCodexTool, path);
}

ojson set_custom_codex_path(shell::Call& call) {
    const auto path = call.arg<std::string>("customPath");
    loc::set_custom_path(kCodexTool, path);
    return nullptr;
}

ojson clear_custom_codex_path(shell::Call&) {
    loc::clear_custom_path(kCodexTool);
    return nullptr;
}

// A pinned path is returned only while something is still there (a file that has gone would make
// every run fail); then detection decides.
ojson get_codex_path(shell::Call&) {
    if (auto pinned = loc::pinned_path(kCodexTool)) return *pinned;
    // Neither runs the binary nor tries the fallback list, so the availability check can succeed
    // through a fallback where this command throws.
    if (auto best = cli_discovery::find_codex_binary().best) return best->path;
    throw Error(kCodexNotFound);
}

}  // namespace

static const shell::Register kRegister{{
    {"check_codex_availability", check_codex_availability},
    {"validate_codex_path_cmd", validate_codex_path_cmd},
    {"set_custom_codex_path", set_custom_codex_path},
    {"clear_custom_codex_path", clear_custom_codex_path},
    {"get_codex_path", get_codex_path},
}};

}  // namespace varnel::commands::codex
