// The universal executable finder used for claude, codex and gemini: gathers candidates from the
// tool's environment variable, a `which` lookup, common install folders, the user's
// binaries.json section and (for Claude) the caller's installation list, probes each with
// `--version` and returns the best.
#include <algorithm>
#include <set>

#include "claude_binary/claude_binary.hpp"
#include "claude_binary/internal.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::claude_binary {

// Collects candidate executables in a fixed order, runs each new one with `--version`, sorts the
// list and returns its front entry. A Gatherer holds the list and the set of paths already tried,
// so the first source to name a path decides its label and kind. The environment variable goes
// first, then `which`, the common folders, the user's configured paths and the Windows drives
// under WSL. Entries supplied by the caller join after probing has ended. Problems reading the
// configuration or the system files are swallowed, so the search carries on with what remains.
static constexpr std::string_view kLogTarget = "varnel::claude_binary";

namespace {

// The platform whose install-folder lists the finder uses. The lists name macOS folders; on
// other systems those folders are simply absent and skipped.
constexpr const char* kPlatformOs = "macos";

// Chosen by the preprocessor, so it names the architecture the program was built for; an x86_64
// build running under translation still reports x86_64.
constexpr const char* arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

// With lower set, only the file text is folded to lower case, so the needles must already be lower
// case. A file that can't be read counts as not containing them, which is the normal outcome for
// /proc paths on systems without /proc.
bool file_contains(const char* path, std::initializer_list<const char*> needles, bool lower) {
    try {
        std::string text = support::files::lossy_utf8(support::files::read_file(path));
        if (lower) text = support::text::to_lower(text);
        for (const char* n : needles)
            if (text.find(n) != std::string::npos) return true;
    } catch (const std::exception&) {
    }
    return false;
}

RuntimeEnvironment detect_runtime() {
    RuntimeEnvironment env;
    env.os = kPlatformOs;
    env.arch = arch_name();
    if (env.os == "linux") {
        try {
            std::string text = support::files::read_file("/etc/os-release");
            std::size_t start = 0;
            while (start < text.size()) {
                auto nl = text.find('\n', start);
                std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                start = nl == std::string::npos ? text.size() : nl + 1;
                if (line.starts_with("ID=")) {
                    std::string v = line.substr(3);
                    while (!v.empty() && v.front() == '"') v.erase(v.begin());
                    while (!v.empty() && v.back() == '"') v.pop_back();
                    env.distro = v;
                    break;
                }
            }
        } catch (const std::exception&) {
        }
    }
    // The environment variables are tested first, and the /proc file is read only when they settle
    // nothing. The text is lower-cased, so "Microsoft" in the kernel version matches too.
    env.wsl = detail::env_var("WSL_INTEROP") || detail::env_var("WSL_DISTRO_NAME") ||
              file_contains("/proc/version", {"microsoft"}, true);
    env.container = detail::env_var("container") || detail::exists("/run/.containerenv") ||
                    file_contains("/proc/1/cgroup", {"docker", "kubepods"}, false);
    return env;
}

// Log formatting only: a present value such as debian prints as Some("debian"), an absent one as
// None.
std::string show_optional(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : "None";
}

// Gives nullopt when there is no home, no file, unreadable or malformed content, an unknown
// section name or a section the file doesn't set. The caller treats all of these alike and simply
// adds no user paths. One malformed section rejects the whole file, because parsing covers all
// three tools at once.
std::optional<BinarySearchSection> load_section(std::string_view section) {
    auto home = detail::env_home();
    if (!home) return std::nullopt;
    std::string file = *home + "/.claude/binaries.json";
    if (!detail::exists(file)) return std::nullopt;
    std::string text;
    try {
        text = detail::read_text(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    BinarySearchConfig cfg;
    try {
        cfg = parse_binary_search_config(text);
        LOG_INFO("Loaded user binary search config from {}", file);
    } catch (const std::exception&) {
        LOG_WARN("Failed to parse binary search config at {}, using defaults", file);
        return std::nullopt;
    }
    if (section == "claude") return cfg.claude;
    if (section == "codex") return cfg.codex;
    if (section == "gemini") return cfg.gemini;
    return std::nullopt;
}

// The order matters: folders are probed in this sequence, and the stable sort later keeps it
// between candidates that rank equal. Without a home directory only the system folders are
// returned.
std::vector<std::string> common_folders(const std::string& os) {
    std::vector<std::string> out;
    auto home = detail::env_home();
    if (os == "linux") {
        for (const char* f : {"/usr/local/bin", "/usr/bin", "/usr/sbin", "/snap/bin", "/var/lib/flatpak/exports/bin"})
            out.push_back(fixed_path(f));
        if (home)
            for (const char* f : {"/.local/bin", "/.npm-global/bin", "/.pnpm-global/bin", "/.volta/bin", "/.asdf/shims",
                                  "/.cargo/bin", "/.nvm/current/bin", "/bin", "/.local/share/pnpm"})
                out.push_back(*home + f);
        return out;
    }
    for (const char* f : {"/usr/local/bin", "/usr/bin", "/opt/homebrew/bin", "/usr/local/sbin", "/opt/local/bin", "/Applications"})
        out.push_back(fixed_path(f));
    if (home)
        for (const char* f : {"/.npm-global/bin", "/.local/bin", "/.local/share/pnpm", "/Library/pnpm", "/.cargo/bin",
                              "/.volta/bin", "/.asdf/shims", "/.fnm/aliases/default/bin",
                              "/.local/share/fnm/aliases/default/bin",
                              "/Library/Application Support/fnm/aliases/default/bin", "/.nvm/current/bin",
                              "/.pnpm-global/bin", "/bin"})
            out.push_back(*home + f);
    return out;
}

// Owns the candidates and the lower-cased paths already seen during one search. Paths differing
// only in case count as one, and the first spelling is the one kept.
class Gatherer {
public:
    // A path containing a separator is kept once it exists, even if its version run fails; its
    // version then stays empty. A bare name such as "codex" can't be checked on disk, so it is
    // kept only when its run succeeds and a version can be read from the output.
    void probe(const std::string& path, const std::string& source, std::uint8_t kind) {
        // The key is taken before any check, so a rejected path still blocks its duplicates.
        if (!seen_.insert(support::text::to_lower(path)).second) return;
        bool concrete = path.find('/') != std::string::npos || path.find('\\') != std::string::npos;
        if (concrete && !detail::exists(path)) {
            LOG_DEBUG("Skip non-existing candidate: {}", path);
            return;
        }
        std::optional<std::string> version;
        // The run is bounded by kProbeLimit and happens inline, so every new candidate adds its
        // own process start to the search time.
        auto r = detail::run({path, "--version"}, std::nullopt, kProbeLimit);
        if (r.started && r.ok) version = extract_version(r.out);
        if (!concrete && !version) {
            LOG_DEBUG("Skip candidate {} because version probe failed and no concrete path", path);
            return;
        }
        list_.push_back(BinaryCandidate{path, source, version, 1, kind});
    }
    std::vector<BinaryCandidate>& list() { return list_; }

private:
    std::vector<BinaryCandidate> list_;
    std::set<std::string> seen_;
};

}  // namespace

// Leaves result.best empty when no candidate was found, without throwing; reporting that is up to
// the caller. The extra entries must carry their versions already, since they are not run here.
CliSearchResult find_cli_binary(std::string_view binary_name, std::string_view env_var, std::string_view section,
                                std::vector<BinaryCandidate> extra) {
    CliSearchResult result;
    result.runtime = detect_runtime();
    const auto& rt = result.runtime;
    LOG_INFO("Runtime environment: os={}, arch={}, wsl={}, container={}, distro={}", rt.os, rt.arch, rt.wsl,
             rt.container, show_optional(rt.distro));

    auto user_section = load_section(section);

    const std::string name(binary_name);
    std::vector<std::string> file_names;
    if (rt.os == "windows") file_names = {name + ".exe", name + ".cmd", name};
    else file_names = {name};

    Gatherer g;

    const std::string var(env_var);
    // A variable that is set but blank is treated as unset.
    if (auto value = detail::env_var(var.c_str()); value && !detail::trim(*value).empty()) {
        LOG_INFO("Using {} from env var {}", name, var);
        g.probe(*value, "env:" + var, 0);
    }

    for (const auto& f : file_names) {
        auto r = detail::run({rt.os == "windows" ? "where" : "which", f}, std::nullopt, kProbeLimit);
        if (!r.started || !r.ok) continue;
        std::string text = support::files::lossy_utf8(r.out);
        // Only the first line counts, and it must name something that exists, so a message such as
        // an alias description is dropped instead of being run.
        std::string first = detail::trim(text.substr(0, text.find('\n')));
        if (!first.empty() && detail::exists(first)) g.probe(first, "PATH", 1);
    }

    for (const auto& folder : common_folders(rt.os))
        for (const auto& f : file_names) {
            if (rt.os == "macos" && folder.find(".app") != std::string::npos)
                g.probe(folder + "/Contents/MacOS/" + f, "common-path", 3);
            else
                g.probe(folder + "/" + f, "common-path", 3);
        }

    if (user_section) {
        // The override is probed before the search paths, though both have kind 4. A configured
        // path that an earlier step already tried is not added again: one also found in a common
        // folder stays a "common-path" entry with kind 3.
        if (user_section->override_path) g.probe(*user_section->override_path, "user-config", 4);
        for (const auto& p : user_section->search_paths) g.probe(p, "user-config", 4);
    }

    if (rt.wsl)
        for (const char* root : {"/mnt/c", "/mnt/d"})
            for (const auto& f : file_names) g.probe(fixed_path(root) + "/Program Files/" + name + "/" + f, "wsl-host", 3);

    auto& list = g.list();
    // These bypass Gatherer::probe, so they are neither run nor compared with the paths already
    // seen, and the list may name one executable twice.
    for (auto& c : extra) list.push_back(std::move(c));
    // candidate_before sets the ranking. Stability makes gathering order the tie-breaker, which
    // places the finder's own candidates ahead of equal extras.
    std::stable_sort(list.begin(), list.end(), candidate_before);
    if (!list.empty()) result.best = list.front();
    return result;
}

CliSearchResult find_codex_binary() { return find_cli_binary("codex", "CODEX_PATH", "codex"); }

}  // namespace varnel::claude_binary
