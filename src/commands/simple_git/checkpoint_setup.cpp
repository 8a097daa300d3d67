// Consent, size check and locking of a folder's checkpoint set-up, and the commands that prepare a
// folder from the pages.
#include "commands/simple_git/checkpoint_setup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include "commands/permission_config/execution_config.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "shell/invoke.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace varnel::commands::simple_git {

static constexpr std::string_view kLogTarget = "varnel::commands::simple_git";

namespace fs = std::filesystem;
namespace proc = support::process;

namespace {

// The key of a folder: its absolute, normalised path (links resolved where they exist).
std::string folder_key(const std::string& project_path) {
    // Two spellings of one folder must give one key, since both the remembered answer and the
    // folder's lock are looked up by it.
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(project_path, ec), ec);
    // When the links cannot be resolved, the path is only tidied as text, so a key still comes out
    // instead of an exception.
    if (ec) p = fs::path(project_path).lexically_normal();
    // Normalising can leave a slash at the end: `/work/app/` becomes `/work/app`. The size test in
    // the loop keeps the root `/` from turning into an empty key.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::mutex consent_mu;  // the answers file's readers and writers

fs::path consent_file() {
    return support::files::app_data_dir() / "checkpoint-folders.json";
}

// Takes no lock itself, so callers hold `consent_mu`. A file that is absent, unreadable or not a
// JSON object gives an empty object, which makes every folder read as Unknown.
json read_consents() {
    try {
        if (auto text = support::files::read_file_if_exists(consent_file())) {
            auto v = support::json::try_parse(*text);
            if (v.is_object()) return v;
        }
    } catch (const std::exception& e) {
        LOG_WARN("Cannot read the checkpoint answers of folders: {}", e.what());
    }
    return json::object();
}

// These words are the stored form of an answer. folder_consent compares against the same literals,
// so a change here must be made there too, and answers already on disk would read as Unknown.
const char* consent_name(Consent c) {
    switch (c) {
        case Consent::Declined:
            return "declined";
        case Consent::Allowed:
            return "allowed";
        case Consent::AllowedLarge:
            return "allowed-large";
        case Consent::Unknown:
            break;
    }
    return "unknown";
}

// The `.git` test comes first because `git rev-parse` also searches parent folders: a plain folder
// inside another repository would otherwise report the outer repository's commit as its own.
bool has_commit(const std::string& project_path) {
    if (!is_git_repo(project_path)) return false;
    try {
        get_current_commit(project_path);
        return true;
    } catch (const varnel::Error&) {
        return false;
    }
}

// An empty path means no temporary repository was made. Removal errors are dropped so that they do
// not replace the result or error of the measuring.
void remove_scratch(const fs::path& scratch) {
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

Consent folder_consent(const std::string& project_path) {
    std::lock_guard lock(consent_mu);
    const auto all = read_consents();
    auto it = all.find(folder_key(project_path));
    // No entry, or a value of another type, counts as never asked; so does an unrecognised word at
    // the end.
    if (it == all.end() || !it->is_string()) return Consent::Unknown;
    const auto& v = it->get_ref<const std::string&>();
    if (v == "declined") return Consent::Declined;
    if (v == "allowed") return Consent::Allowed;
    if (v == "allowed-large") return Consent::AllowedLarge;
    return Consent::Unknown;
}

void set_folder_consent(const std::string& project_path, Consent consent) {
    // Held across the read, the change and the write: the whole file is rewritten, so an answer
    // saved in between for another folder would be lost.
    std::lock_guard lock(consent_mu);
    auto all = read_consents();
    const auto key = folder_key(project_path);
    // Unknown is stored as the absence of an entry, so resetting a folder leaves nothing behind
    // for it.
    if (consent == Consent::Unknown)
        all.erase(key);
    else
        all[key] = consent_name(consent);
    support::files::create_dirs(consent_file().parent_path());
    support::files::atomic_write(consent_file(), support::json::pretty(all));
    LOG_INFO("Checkpoints in {}: {}", key, consent_name(consent));
}

// Each limit is replaced on its own, so setting only the megabytes keeps the default file count.
// Settings that fail to load leave both defaults.
Limits first_commit_limits() {
    Limits l;
    try {
        const auto c = permission_config::load_claude_execution_config();
        // Widened to 64 bits before multiplying: 100 MB is 104,857,600 bytes, but 4096 MB is
        // already 2^32 and would wrap to 0 in 32 bits.
        if (c.checkpoint_first_commit_max_mb)
            l.max_bytes = std::uint64_t(*c.checkpoint_first_commit_max_mb) * 1024 * 1024;
        if (c.checkpoint_first_commit_max_files) l.max_files = *c.checkpoint_first_commit_max_files;
    } catch (const std::exception&) {
    }
    return l;
}

// Lists the files with git, then adds up their sizes until a limit is passed. With `over` set, the
// counts are where counting stopped, not the folder's totals. Throws when git cannot make the
// list; the callers here log that and go on.
FirstCommitSize measure_first_commit(const std::string& project_path, const Limits& limits) {
    FirstCommitSize size;
    // git's own list of what `add -A` would take, ignore rules included. A folder that is not a
    // repository yet is listed through an empty repository made in the temporary folder, so
    // nothing is written in the user's folder.
    std::vector<std::string> argv{"git"};
    fs::path scratch;
    if (!is_git_repo(project_path)) {
        std::error_code ec;
        // The random suffix keeps measurements running at the same time out of each other's
        // repository.
        scratch = fs::temp_directory_path(ec) / ("varnel-measure-" + support::crypto::random_hex(8));
        proc::SpawnOptions init;
        init.argv = {"git", "init", "-q", scratch.string()};
        init.cwd = project_path;
        proc::CaptureResult r;
        try {
            r = proc::run_capture(init, std::nullopt);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to init git: ") + e.what());
        }
        if (!r.success()) {
            remove_scratch(scratch);
            throw varnel::Error("Git init failed: " + support::files::lossy_utf8(r.err));
        }
        // The index and git data come from the temporary repository, while `.` resolves against
        // the working directory set below, the project folder. So the user's files are listed
        // without a `.git` appearing among them.
        argv.insert(argv.end(), {"--git-dir=" + (scratch / ".git").string(), "--work-tree=."});
    }
    // `--cached` gives the files already in the index and `--others` the untracked ones. `-z` ends
    // each name with a NUL and leaves it unquoted, so names with spaces or line breaks stay whole.
    // The exclusion is the one `git add` gets in ensure_git_repo, so the count matches what would
    // be staged.
    argv.insert(argv.end(),
                {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", ".", kTemporaryFiles});
    proc::SpawnOptions ls;
    ls.argv = std::move(argv);
    ls.cwd = project_path;
    // The names of a folder far above the limits need not all be kept: what was read decides.
    const std::size_t keep = 64u * 1024 * 1024;
    proc::CaptureResult r;
    try {
        r = proc::run_capture(ls, std::nullopt, {}, keep);
    } catch (const std::exception& e) {
        remove_scratch(scratch);
        throw varnel::Error(std::string("Failed to list the folder's files: ") + e.what());
    }
    // Done before the exit status is looked at, so a failed listing also leaves no temporary
    // repository.
    remove_scratch(scratch);
    if (!r.success()) throw varnel::Error("Failed to list the folder's files: " + support::files::lossy_utf8(r.err));
    const fs::path base(project_path);
    std::string_view out(r.out);
    std::size_t pos = 0;
    // For the output `a\0bc\0`, the first pass finds the NUL at 1, takes `a` and moves to 2; the
    // second finds it at 4, takes `bc` and moves to 5, the end.
    while (pos < out.size()) {
        auto end = out.find('\0', pos);
        if (end == std::string_view::npos) break;  // a name cut at the kept size
        const std::string name(out.substr(pos, end - pos));
        pos = end + 1;
        struct stat st {};
        // `lstat` does not follow links, so a link to a huge file adds none of that file's size.
        // Links, and files gone since the listing, still count as entries below.
        if (::lstat((base / name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            size.bytes += static_cast<std::uint64_t>(st.st_size);
        ++size.files;
        // A limit itself is still allowed: with the default, 20,000 files pass and the 20,001st
        // sets `over`.
        if (size.files > limits.max_files || size.bytes > limits.max_bytes) {
            size.over = true;
            return size;
        }
    }
    // When the list was cut, the counts are only a lower bound and cannot show that the folder is
    // within the limits.
    if (r.out_cut) size.over = true;
    return size;
}

const char* folder_state_name(FolderState state) {
    switch (state) {
        case FolderState::Ready:
            return "ready";
        case FolderState::Ask:
            return "ask";
        case FolderState::Declined:
            return "declined";
        case FolderState::TooLarge:
            return "too-large";
        case FolderState::Off:
            return "off";
    }
    return "ready";
}

// The order of the tests decides the answer. An existing commit wins over any remembered consent,
// and a refusal holds even for a repository that has no commit yet. Only a folder that passes all
// the early returns is measured, as that is the slow part.
FolderCheck check_folder(const std::string& project_path, bool git_off) {
    if (git_off) return {FolderState::Off, {}};
    if (has_commit(project_path)) return {FolderState::Ready, {}};
    const Consent consent = folder_consent(project_path);
    if (consent == Consent::Declined) return {FolderState::Declined, {}};
    if (!is_git_repo(project_path) && consent == Consent::Unknown) return {FolderState::Ask, {}};
    // The user accepted any size, so measuring could not change the answer.
    if (consent == Consent::AllowedLarge) return {FolderState::Ready, {}};
    std::error_code ec;
    if (!fs::is_directory(project_path, ec)) return {FolderState::Ready, {}};  // ensure_git_repo names the fault
    FirstCommitSize size;
    try {
        size = measure_first_commit(project_path, first_commit_limits());
    } catch (const std::exception& e) {
        LOG_WARN("Cannot measure the first commit of {}: {}", project_path, e.what());  // the set-up names the fault
    }
    // After a failed measurement `size` still has its defaults, `over` is false, and the folder
    // goes on as Ready.
    if (size.over) return {FolderState::TooLarge, size};
    return {FolderState::Ready, size};
}

FolderCheck prepare_checkpoints(const std::string& project_path) {
    // Passing false means Off cannot come back from here: the caller looks at the execution
    // settings' switch before calling.
    auto check = check_folder(project_path, false);
    if (check.state != FolderState::Ready) {
        LOG_INFO("No checkpoint in {}: {}", project_path, folder_state_name(check.state));
        return check;
    }
    // Ready covers folders with and without a commit; ensure_git_repo tells them apart and returns
    // early when a commit exists.
    ensure_git_repo(project_path);
    return check;
}

// Blocks until the folder's mutex is free. The mutex is not recursive, so a thread that already
// holds a folder's lock must not ask for it again.
std::unique_lock<std::mutex> lock_folder(const std::string& project_path) {
    static std::mutex map_mu;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::shared_ptr<std::mutex> mu;
    {
        // The map's lock covers only the lookup. Waiting for the folder's own mutex happens after
        // this block, so one busy folder does not hold up the others.
        std::lock_guard lock(map_mu);
        auto& slot = locks[folder_key(project_path)];
        if (!slot) slot = std::make_shared<std::mutex>();
        mu = slot;
    }
    // The map keeps each folder's mutex for the program's life (one small entry per folder used).
    return std::unique_lock<std::mutex>(*mu);
}

namespace {

// Rounds up, so a size just above a limit does not read as equal to it: 104,857,600 bytes give 100
// and one byte more gives 101.
std::string megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

// The page's own "make this folder a repository" action: the click is the user's consent. A first
// commit above the limits is refused with the measured size unless `allowLarge` is true.
ojson check_and_init_git(shell::Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    const bool allow_large = call.opt<bool>("allowLarge").value_or(false);
    auto lock = lock_folder(project_path);
    // Taken before the set-up creates `.git`; both the consent and the return value below depend
    // on the earlier state.
    const bool was_repository = is_git_repo(project_path);
    std::error_code ec;
    // A remembered refusal is not looked at, since the click overrides it. A path that is no
    // directory skips the measuring and goes to ensure_git_repo, whose error reaches the page.
    if (!has_commit(project_path) && !allow_large && folder_consent(project_path) != Consent::AllowedLarge &&
        fs::is_directory(project_path, ec)) {
        FirstCommitSize size;
        try {
            size = measure_first_commit(project_path, first_commit_limits());
        } catch (const std::exception& e) {
            LOG_WARN("Cannot measure the first commit of {}: {}", project_path, e.what());
        }
        if (size.over)
            throw varnel::Error("The first commit would add more than " + std::to_string(size.files) + " files or " +
                                megabytes(size.bytes) + " MB: above the checkpoint limits");
    }
    ensure_git_repo(project_path);
    // Recorded only once the set-up has succeeded, so a failed `git init` leaves the earlier
    // answer in place. A folder that was a repository before keeps its answer too.
    if (!was_repository) set_folder_consent(project_path, allow_large ? Consent::AllowedLarge : Consent::Allowed);
    return ojson(!was_repository);
}

// What the page must ask before the folder's first checkpoint: {"state": "ready" | "ask" |
// "declined" | "too-large" | "off", "files", "bytes"}.
ojson get_checkpoint_folder_state(shell::Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    // Settings that cannot be loaded count as not switched off, and the folder is checked as
    // usual.
    bool git_off = false;
    try {
        git_off = permission_config::load_claude_execution_config().disable_rewind_git_operations;
    } catch (const std::exception&) {
    }
    const auto check = check_folder(project_path, git_off);
    // `files` and `bytes` are 0 for the states decided without measuring, such as `ask` or
    // `declined`.
    return ojson{{"state", folder_state_name(check.state)}, {"files", check.size.files}, {"bytes", check.size.bytes}};
}

// The user's answer for the folder: "allowed", "allowed-large" (commit it whatever its size),
// "declined", or "unknown" (ask again).
ojson set_checkpoint_folder_consent(shell::Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    auto answer = call.arg<std::string>("consent");
    Consent c;
    if (answer == "allowed")
        c = Consent::Allowed;
    else if (answer == "allowed-large")
        c = Consent::AllowedLarge;
    else if (answer == "declined")
        c = Consent::Declined;
    else if (answer == "unknown")
        c = Consent::Unknown;
    else
        throw varnel::Error("Unknown answer: " + answer);
    // A relative path would be resolved against the application's own working directory, and the
    // answer would be stored for some other folder.
    if (project_path.empty() || !fs::path(project_path).is_absolute())
        throw varnel::Error("The project folder must be an absolute path");
    set_folder_consent(project_path, c);
    return nullptr;
}

const shell::Register kRegister{{
    {"check_and_init_git", check_and_init_git},
    {"get_checkpoint_folder_state", get_checkpoint_folder_state},
    {"set_checkpoint_folder_consent", set_checkpoint_folder_consent},
}};

}  // namespace

}  // namespace varnel::commands::simple_git
