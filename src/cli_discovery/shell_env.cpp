// Start-up PATH repair: a program started from a desktop launcher inherits a short PATH, so the
// tools the user's terminal finds (claude, codex, gemini, node, npm, version-manager shims) are
// gathered here and put in front of it once, before any child process is started.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::cli_discovery {

// Builds a PATH from several sources and installs it in the process environment.
// init_shell_environment hands the old PATH and get_shell_path to repaired_path, which adds each
// source in turn to a PathList. Since the first occurrence of an entry keeps its place, the order
// of the sources is their priority. build_repaired_path takes the same route with a given shell
// PATH, starting no shell and leaving the environment as it is.
static constexpr std::string_view kLogTarget = "varnel::cli_discovery::shell_env";

namespace fs = std::filesystem;

namespace {

// The ordered result with first-occurrence-wins de-duplication (exact text comparison).
class PathList {
public:
    void add(const std::string& entry) {
        if (seen_.insert(entry).second) list_.push_back(entry);
    }
    const std::vector<std::string>& entries() const { return list_; }

private:
    std::vector<std::string> list_;
    std::set<std::string> seen_;
};

// Empty pieces are kept: "a::b" gives three pieces and an empty text gives one empty piece.
// repaired_path skips them, because an empty PATH entry stands for the current folder.
std::vector<std::string> split_colon(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(':', start);
        out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

std::string join_colon(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ':';
        out += list[i];
    }
    return out;
}

// Node.js version folders, newest first; the default alias's folder in front when it is not
// already among them.
std::vector<std::string> nvm_folders(const std::string& home) {
    std::vector<std::string> kept;
    const std::string versions = home + "/.nvm/versions/node";
    auto names = collect_subdirectory_names(versions);
    // The arguments are swapped to get descending order: v20.1.0 goes before v18.19.0 because 18
    // is less than 20. Comparing numbers also puts v10 before v9, which text order would not.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return compare_versions(b, a) == std::strong_ordering::less;
    });
    for (const auto& name : names) {
        std::string bin = versions + "/" + name + "/bin";
        if (detail::exists(bin)) {
            LOG_DEBUG("Found NVM node version: {}", bin);
            kept.push_back(bin);
        }
    }
    const std::string alias = home + "/.nvm/alias/default";
    if (detail::exists(alias)) {
        try {
            std::string content = support::files::read_file(alias);
            if (support::files::is_valid_utf8(content)) {
                // The alias text is used directly as a folder name, as with v20.1.0. An alias that
                // names no such folder fails the exists test and changes nothing. A version folder
                // that is a symbolic link can enter the list only here, since
                // collect_subdirectory_names leaves links out.
                std::string bin = versions + "/" + detail::trim(content) + "/bin";
                if (detail::exists(bin) && std::find(kept.begin(), kept.end(), bin) == kept.end())
                    kept.insert(kept.begin(), bin);
            }
        } catch (const std::exception&) {
        }
    }
    return kept;
}

// The value of the first "prefix=" / "prefix =" line of ~/.npmrc, with "~" expanded.
std::optional<std::string> npmrc_prefix(const std::string& home) {
    std::string content;
    try {
        content = support::files::read_file(home + "/.npmrc");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!support::files::is_valid_utf8(content)) return std::nullopt;
    std::size_t start = 0;
    // The bound includes size() so that an empty last line is still visited; size() + 1 then marks
    // the end. An empty file thus gets one pass and ends in nullopt.
    while (start <= content.size()) {
        auto nl = content.find('\n', start);
        std::string_view raw =
            std::string_view(content).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? content.size() + 1 : nl + 1;
        std::string line = detail::trim(raw);
        if (!(line.starts_with("prefix=") || line.starts_with("prefix ="))) continue;
        // For "prefix = ~/.npm" the sign is at index 7, the trimmed value is "~/.npm", and the
        // result is the home folder followed by "/.npm". A second equals sign would end the value.
        auto eq = line.find('=');
        auto next = line.find('=', eq + 1);
        std::string value =
            detail::trim(line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
        // Removes whole runs of q from each end on its own, so the quotes need not be balanced,
        // and a value of nothing but quotes becomes empty.
        auto strip = [&](char q) {
            std::size_t b = 0, e = value.size();
            while (b < e && value[b] == q) ++b;
            while (e > b && value[e - 1] == q) --e;
            value = value.substr(b, e - b);
        };
        strip('"');
        strip('\'');
        std::string prefix;
        if (value.starts_with("~/"))
            prefix = home + value.substr(1);
        else if (value == "~")
            prefix = home;
        else
            prefix = value;
        LOG_DEBUG("Found npm prefix in .npmrc: {}", prefix);
        return prefix;
    }
    return std::nullopt;
}

// Listed by priority: when neither the NVM folders, the shell nor the npm prefix has already
// placed them, they enter the result in this order.
constexpr const char* kSystemFolders[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin",
                                          "/usr/sbin",         "/sbin"};

// Relative to the home folder and used only where they exist. They come after the system folders,
// so a tool present in both is found in the system folder first, unless an earlier source listed
// the home one.
constexpr const char* kHomeFolders[] = {
    ".local/bin",
    ".npm-global/bin",
    "npm/bin",
    ".npm/bin",
    ".volta/bin",
    ".fnm",
    ".fnm/aliases/default/bin",
    ".local/share/fnm/aliases/default/bin",
    ".asdf/shims",
    ".n/bin",
    "Library/pnpm",
    ".local/share/pnpm",
    ".pnpm-global/bin",
    ".yarn/bin",
    ".config/yarn/global/node_modules/.bin",
    ".bun/bin",
};

}  // namespace

// A folder that cannot be opened gives an empty list. The names come in whatever order the file
// system returns them, so a caller that needs an order must sort, as nvm_folders does.
std::vector<std::string> collect_subdirectory_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // symlink_status does not follow links, so a link to a folder is not counted as a folder.
        auto st = it->symlink_status(sec);
        if (sec || st.type() != fs::file_type::directory) continue;
        names.push_back(support::files::lossy_utf8(it->path().filename().native()));
    }
    return names;
}

// The arguments reach the shell as they stand, so $PATH is expanded by the child after its
// interactive start-up files, where users often extend it, have run. A shell that cannot start,
// exceeds the limit, exits with a failure or prints nothing gives nullopt, and repaired_path
// continues with its other sources.
std::optional<std::string> get_shell_path() {
    std::string shell = detail::env_var("SHELL").value_or("/bin/zsh");
    LOG_DEBUG("User's default shell: {}", shell);
    // The shell stays in our process group: an interactive shell placed in a background group
    // of a terminal would stop itself waiting for the terminal.
    auto r = detail::run({shell, "-i", "-c", "echo $PATH"}, std::nullopt, kShellQueryLimit, false);
    if (!r.started) {
        LOG_DEBUG("Failed to execute shell: {}", r.error);
        return std::nullopt;
    }
    if (!r.ok) {
        LOG_DEBUG("Shell command failed: {}", support::files::lossy_utf8(r.err));
        return std::nullopt;
    }
    std::string text = detail::trim(support::files::lossy_utf8(r.out));
    if (text.empty()) return std::nullopt;
    LOG_INFO("Got shell PATH ({} entries)", split_colon(text).size());
    LOG_DEBUG("Shell PATH: {}", text);
    return text;
}

namespace {

// Without a home folder, a shell PATH of "/usr/bin:/a" and an old PATH of "/b:/usr/bin" give
// /usr/bin, /a, /b. Pieces from the shell and the old PATH are taken without checking that they
// exist, unlike the folders added from the lists.
std::vector<std::string> repaired_path(std::string_view old_path,
                                       const std::function<std::optional<std::string>()>& ask_shell) {
    PathList result;
    if (auto home = detail::env_home()) {
        // This must come first: it puts these folders ahead of any other node in the shell's PATH,
        // and the count logged next covers NVM folders only because nothing else has been added
        // yet.
        for (const auto& f : nvm_folders(*home)) result.add(f);
        if (!result.entries().empty()) LOG_INFO("Added {} NVM paths with highest priority", result.entries().size());
    }
    if (auto shell_path = ask_shell())
        for (const auto& piece : split_colon(*shell_path))
            if (!piece.empty()) result.add(piece);
    // The system folders are also added only when a home folder is known; otherwise the shell and
    // the old PATH are the only sources.
    if (auto home = detail::env_home()) {
        std::vector<std::string> extra;
        if (auto prefix = npmrc_prefix(*home)) {
            std::string bin = *prefix + "/bin";
            if (detail::exists(bin)) extra.push_back(bin);
        }
        for (const char* f : kSystemFolders) {
            std::string p = fixed_path(f);
            if (detail::exists(p)) extra.push_back(p);
        }
        for (const char* f : kHomeFolders) {
            std::string p = *home + "/" + f;
            if (detail::exists(p)) extra.push_back(p);
        }
        for (const auto& e : extra) result.add(e);
    }
    // The old entries go last, so what was reachable before stays reachable but no longer takes
    // precedence.
    for (const auto& piece : split_colon(old_path))
        if (!piece.empty()) result.add(piece);
    return result.entries();
}

}  // namespace

// Still reads the home folder and checks the disk, so the result depends on the machine as well as
// on the two arguments.
std::vector<std::string> build_repaired_path(std::string_view old_path, const std::optional<std::string>& shell_path) {
    return repaired_path(old_path, [&] { return shell_path; });
}

// Must run before other threads start, because setenv may not race with getenv. It must also
// precede probes of bare names, which look them up in the PATH set here.
void init_shell_environment() {
    LOG_INFO("Initializing shell environment for macOS GUI application...");
    std::string old_path = detail::env_var("PATH").value_or("");
    LOG_DEBUG("Current PATH before init: {}", old_path);
    auto entries = repaired_path(old_path, [] { return get_shell_path(); });
    // An empty result means that no source gave an entry; the existing PATH is then left
    // untouched.
    if (entries.empty()) {
        LOG_WARN("Failed to construct PATH, CLI tools may not be found");
        return;
    }
    std::string joined = join_colon(entries);
    ::setenv("PATH", joined.c_str(), 1);
    LOG_INFO("Shell environment initialized. PATH updated with {} entries", entries.size());
    LOG_DEBUG("New PATH: {}", joined);
}

}  // namespace varnel::cli_discovery
