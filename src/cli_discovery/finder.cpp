// The universal executable finder used for claude, codex and gemini: gathers candidates from the
// tool's environment variable, a `which` lookup, common install folders, the user's
// binaries.json section and (for Claude) the caller's installation list, probes each with
// `--version` and returns the best.
#include <algorithm>
#include <functional>
#include <set>

#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::cli_discovery {

// Turns a tool name into one chosen executable plus a description of the machine. The runtime is
// detected first, because its os and wsl fields decide which folders, file names and lookup
// command gather uses. gather queues paths in a Gatherer, whose finish probes them together and
// turns them into candidates. search then adds the caller's candidates, or asks its fallback when
// the list is empty, and sorts, so kind decides first, then version, then the order of gathering.
static constexpr std::string_view kLogTarget = "varnel::cli_discovery::finder";

namespace {

// The platform whose install-folder lists the finder uses. The lists name macOS folders; on
// other systems those folders are simply absent and skipped.
constexpr const char* kPlatformOs = "macos";

// Settled by the compiler's target macros, so it names the architecture the program was built for:
// an x86_64 build running under translation on an ARM machine still reports x86_64.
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

// A read that throws counts as no match, so a system without the /proc files simply answers false.
// With lower set only the file's text is folded, so the needles must already be lowercase.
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
    // For the two variables being set is enough, even to an empty string, because the optional is
    // tested and not its text. The file is read only when neither is set.
    env.wsl = detail::env_var("WSL_INTEROP") || detail::env_var("WSL_DISTRO_NAME") ||
              file_contains("/proc/version", {"microsoft"}, true);
    env.container = detail::env_var("container") || detail::exists("/run/.containerenv") ||
                    file_contains("/proc/1/cgroup", {"docker", "kubepods"}, false);
    return env;
}

std::string show_optional(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : "None";
}

// User configuration is optional: no home, no file, an unreadable file, a parse failure and an
// unknown section name all give nullopt, and gather then goes on without user entries.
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

// The order of the folders matters: candidates are queued in it, and between equal kind and
// version the earlier folder wins. Without a home folder only the system folders are returned.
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
    for (const char* f :
         {"/usr/local/bin", "/usr/bin", "/opt/homebrew/bin", "/usr/local/sbin", "/opt/local/bin", "/Applications"})
        out.push_back(fixed_path(f));
    if (home)
        for (const char* f :
             {"/.npm-global/bin", "/.local/bin", "/.local/share/pnpm", "/Library/pnpm", "/.cargo/bin", "/.volta/bin",
              "/.asdf/shims", "/.fnm/aliases/default/bin", "/.local/share/fnm/aliases/default/bin",
              "/Library/Application Support/fnm/aliases/default/bin", "/.nvm/current/bin", "/.pnpm-global/bin", "/bin"})
            out.push_back(*home + f);
    return out;
}

// Collects the candidates in the finder's order, then probes them all at once: each probe starts
// the tool, and the answers do not depend on one another.
class Gatherer {
public:
    // The first source to offer a path owns it. If the lookup has queued /usr/local/bin/codex with
    // kind 1, the common-folder entry for the same text is dropped and the kind stays 1. Keys are
    // lowercased, so paths that differ only in case count as one.
    void add(const std::string& path, const std::string& source, std::uint8_t kind) {
        // The key is taken before any check, so a rejected path still blocks its duplicates.
        if (!seen_.insert(support::text::to_lower(path)).second) return;
        // A slash or backslash marks a path that can be checked on disk right away. A bare name
        // such as codex skips that check and is left to the probe, which resolves it through PATH.
        bool concrete = path.find('/') != std::string::npos || path.find('\\') != std::string::npos;
        if (concrete && !detail::exists(path)) {
            LOG_DEBUG("Skip non-existing candidate: {}", path);
            return;
        }
        pending_.push_back(Pending{path, source, kind, concrete});
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& p : pending_) out.push_back(p.path);
        return out;
    }

    // Pairs runs[i] with pending_[i], which holds because paths() and probe_versions both keep the
    // order. The queue is emptied afterwards but seen_ is not, so adding the same path again would
    // still be ignored.
    std::vector<BinaryCandidate> finish() {
        auto runs = detail::probe_versions(paths());
        std::vector<BinaryCandidate> list;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const auto& p = pending_[i];
            std::optional<std::string> version;
            if (runs[i].started && runs[i].ok) version = extract_version(runs[i].out);
            // A concrete path existed when it was added, so it stays in the list without a version
            // and sorts behind versioned candidates of its kind. For a bare name the version is
            // the only evidence of a working program, so without one it is dropped.
            if (!p.concrete && !version) {
                LOG_DEBUG("Skip candidate {} because version probe failed and no concrete path", p.path);
                continue;
            }
            list.push_back(BinaryCandidate{p.path, p.source, version, 1, p.kind});
        }
        pending_.clear();
        return list;
    }

private:
    struct Pending {
        std::string path, source;
        std::uint8_t kind;
        bool concrete;
    };
    std::vector<Pending> pending_;
    std::set<std::string> seen_;
};

// The candidates in the finder's order, not yet probed.
Gatherer gather(const RuntimeEnvironment& rt, std::string_view binary_name, std::string_view env_var,
                std::string_view section) {
    auto user_section = load_section(section);

    const std::string name(binary_name);
    std::vector<std::string> file_names;
    if (rt.os == "windows")
        file_names = {name + ".exe", name + ".cmd", name};
    else
        file_names = {name};

    Gatherer g;

    const std::string var(env_var);
    // A value of nothing but white space counts as unset. Kind 0 sorts ahead of the kinds 1, 3 and
    // 4 given out below, so version 1.0.0 named by the variable beats version 2.0.0 found in a
    // common folder.
    if (auto value = detail::env_var(var.c_str()); value && !detail::trim(*value).empty()) {
        LOG_INFO("Using {} from env var {}", name, var);
        g.add(*value, "env:" + var, 0);
    }

    for (const auto& f : file_names) {
        auto r = detail::run({rt.os == "windows" ? "where" : "which", f}, std::nullopt, kProbeLimit);
        if (!r.started || !r.ok) continue;
        std::string text = support::files::lossy_utf8(r.out);
        // Only the first output line counts. Without a newline find gives npos and the whole text
        // is used; the trim also removes a carriage return left at the end.
        std::string first = detail::trim(text.substr(0, text.find('\n')));
        if (!first.empty() && detail::exists(first)) g.add(first, "PATH", 1);
    }

    for (const auto& folder : common_folders(rt.os))
        for (const auto& f : file_names) {
            if (rt.os == "macos" && folder.find(".app") != std::string::npos)
                g.add(folder + "/Contents/MacOS/" + f, "common-path", 3);
            else
                g.add(folder + "/" + f, "common-path", 3);
        }

    // A path that an earlier step has already queued keeps its earlier source and kind.
    // override_path goes in before search_paths, so it stays ahead of them when the versions are
    // equal.
    if (user_section) {
        if (user_section->override_path) g.add(*user_section->override_path, "user-config", 4);
        for (const auto& p : user_section->search_paths) g.add(p, "user-config", 4);
    }

    // These share kind 3 with the common folders, so a newer version on a mounted drive outranks
    // an older local one. At equal versions the local one, queued earlier, stays in front.
    if (rt.wsl)
        for (const char* root : {"/mnt/c", "/mnt/d"})
            for (const auto& f : file_names)
                g.add(fixed_path(root) + "/Program Files/" + name + "/" + f, "wsl-host", 3);

    return g;
}

// The candidates in extra are taken as they come, neither probed nor checked for duplicates
// against the gathered ones. When the list ends up empty, best is left unassigned and only the
// runtime is filled in.
CliSearchResult search(std::string_view binary_name, std::string_view env_var, std::string_view section,
                       std::vector<BinaryCandidate> extra,
                       const std::function<std::vector<BinaryCandidate>()>& fallback) {
    CliSearchResult result;
    result.runtime = detect_runtime();
    const auto& rt = result.runtime;
    LOG_INFO("Runtime environment: os={}, arch={}, wsl={}, container={}, distro={}", rt.os, rt.arch, rt.wsl,
             rt.container, show_optional(rt.distro));

    auto list = gather(rt, binary_name, env_var, section).finish();
    for (auto& c : extra) list.push_back(std::move(c));
    // An empty function tests false, so passing nullptr turns the fallback off. Otherwise it runs
    // only when gathering and extra gave nothing.
    if (list.empty() && fallback) list = fallback();
    // The sort must be stable: candidate_before treats two candidates of one kind with equal or
    // missing versions as equivalent, and their gathering order then decides.
    std::stable_sort(list.begin(), list.end(), candidate_before);
    if (!list.empty()) result.best = list.front();
    return result;
}

}  // namespace

// Here extra competes with the gathered candidates in one sort, so one of its entries can win even
// when the search itself found something.
CliSearchResult find_cli_binary(std::string_view binary_name, std::string_view env_var, std::string_view section,
                                std::vector<BinaryCandidate> extra) {
    return search(binary_name, env_var, section, std::move(extra), nullptr);
}

// Unlike extra above, the fallback's candidates never compete with gathered ones, because they are
// requested only when there are none.
CliSearchResult find_cli_binary_or(std::string_view binary_name, std::string_view env_var, std::string_view section,
                                   const std::function<std::vector<BinaryCandidate>()>& fallback) {
    return search(binary_name, env_var, section, {}, fallback);
}

namespace detail {

// Does the same gathering as a real search, so it still runs the lookup command and reads the
// user's configuration.
std::vector<std::string> finder_candidate_paths(std::string_view binary_name, std::string_view env_var,
                                                std::string_view section) {
    return gather(detect_runtime(), binary_name, env_var, section).paths();
}

}  // namespace detail

CliSearchResult find_codex_binary() {
    return find_cli_binary("codex", "CODEX_PATH", "codex");
}

}  // namespace varnel::cli_discovery
