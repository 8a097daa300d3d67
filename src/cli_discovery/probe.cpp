// `<path> --version` runs of the discovery, remembered per executable file.
//
// Every run starts the CLI (a Node program: tens to hundreds of milliseconds each) and one
// discovery asks about the same executable several times: under its full path, under its bare
// name through PATH, and again in the next discovery. A successful answer is therefore kept for
// the executable as it is on disk: the same path naming the same file (device, inode) with the
// same size and change times answers from memory. A bare name is looked up in PATH exactly as the
// spawn would look it up, and shares the answer of the file it names. Failed runs are not kept.
// When a run for a file is already under way, a second asker waits for its answer instead of
// starting the same program again.
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "support/parallel.hpp"

namespace varnel::cli_discovery::detail {

namespace {

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// The file a probe of `path` runs: the path itself, or for a bare name the PATH entry the spawn
// would pick. Empty when it cannot be named (then nothing is remembered).
std::string file_run_by(const std::string& path) {
    if (path.find('/') != std::string::npos) return path;
    const char* env_path = std::getenv("PATH");
    return support::process::which(path, env_path ? env_path : "").value_or("");
}

struct Answered {
    FileIdentity id;
    RunResult result;
};

std::mutex g_mu;
std::map<std::string, Answered> g_answered;
std::map<std::string, std::shared_future<RunResult>> g_running;

}  // namespace

RunResult probe_version(const std::string& path, std::chrono::milliseconds limit) {
    const std::string file = file_run_by(path);
    const auto id = identity_of(file);
    if (!id) return run({path, "--version"}, std::nullopt, limit);

    std::promise<RunResult> promise;
    {
        std::unique_lock lock(g_mu);
        if (auto it = g_answered.find(file); it != g_answered.end() && it->second.id == *id) return it->second.result;
        if (auto it = g_running.find(file); it != g_running.end()) {
            auto waiting = it->second;
            lock.unlock();
            return waiting.get();
        }
        g_running.emplace(file, promise.get_future().share());
    }
    RunResult r;
    try {
        r = run({path, "--version"}, std::nullopt, limit);
    } catch (...) {
        // run() reports failures in its result; this only guards the waiters against a throw.
        r.error = "probe failed";
    }
    {
        std::lock_guard lock(g_mu);
        if (r.started && r.ok && identity_of(file) == id) g_answered[file] = Answered{*id, r};
        g_running.erase(file);
    }
    promise.set_value(r);
    return r;
}

std::vector<RunResult> probe_versions(const std::vector<std::string>& paths) {
    std::vector<RunResult> out(paths.size());
    support::parallel::run(paths.size(), [&](std::size_t i) { out[i] = probe_version(paths[i]); });
    return out;
}

}  // namespace varnel::cli_discovery::detail

namespace varnel::cli_discovery {

VersionProbe remembered_version_probe(const std::string& path, std::chrono::milliseconds limit) {
    auto r = detail::probe_version(path, limit);
    VersionProbe out;
    if (!r.started) out.error = r.error.empty() ? std::string("could not be run") : std::move(r.error);
    out.status = r.status;
    out.out = std::move(r.out);
    out.err = std::move(r.err);
    return out;
}

}  // namespace varnel::cli_discovery
