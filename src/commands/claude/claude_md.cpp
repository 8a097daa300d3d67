/*
 * Finds, reads and saves the instruction files of the coding CLIs, and exposes these operations as
 * shell commands. The project search walks the folder tree depth first, collects matching files
 * into one list and sorts it at the end. Reads and saves go through shared helpers, and each step
 * wraps a failure with its own message prefix before it reaches the command. The global prompt
 * readers treat a missing file as an empty prompt, but the Codex functions fail when the Codex
 * folder itself is missing. The command handlers at the end unpack arguments and pass on the
 * results.
 */
#include "commands/claude/claude_md.hpp"

#include <algorithm>
#include <array>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "commands/claude/project_store.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::claude_md";

namespace fs = std::filesystem;
using support::files::os_error;

namespace {

// Compared exactly and case-sensitively against folder names at every depth below the root. The
// root itself is not tested, so a project folder that is called "build" is still searched.
constexpr std::array<std::string_view, 7> kSkippedFolders = {"node_modules", "target", ".git",       "dist",
                                                             "build",        ".next",  "__pycache__"};

// Folds only A to Z, independent of the locale, so "claude.MD" matches. The length test comes
// first because the loop indexes both names with the same position.
bool is_claude_md_name(std::string_view name) {
    constexpr std::string_view kName = "CLAUDE.md";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(name[i]) != lower(kName[i])) return false;
    }
    return true;
}

// Gives a path as valid UTF-8 for messages and JSON. Bytes that are not valid UTF-8 are replaced,
// so the text may no longer open the same file.
std::string lossy(const fs::path& p) {
    return support::files::lossy_utf8(p.native());
}

// Zero stands for a modification time that could not be read. The file is still listed in that
// case.
std::uint64_t mtime_or_zero(const fs::path& p) {
    return modified_secs(p).value_or(0);
}

// `rel` is the folder's path below the root, as components.
void find_claude_md_recursive(const fs::path& folder, const std::vector<std::string>& rel, const std::string& root_text,
                              std::vector<ClaudeMdFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // Nothing in the recursion catches this, so one subfolder that cannot be opened ends the whole
    // search with an error and no partial list.
    if (ec) throw varnel::Error("Failed to read directory " + lossy(folder) + ": " + os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw varnel::Error("Failed to read directory entry: " + os_error(ec));
        const std::string name = it->path().filename().native();
        const bool utf8 = support::files::is_valid_utf8(name);
        // Drops hidden files as well as hidden folders. A name that is not valid UTF-8 passes this
        // test and is judged by the ones below.
        if (utf8 && !name.empty() && name[0] == '.') continue;
        std::error_code sec;
        // Looks at the entry itself and not at a link's target, so a link to a folder is not a
        // directory here and drops through to the file test, which rejects it.
        auto own = it->symlink_status(sec);
        if (fs::is_directory(own)) {
            // Links to folders are not followed: a link back into an ancestor cannot loop.
            if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end()) continue;
            // Each branch gets its own copy, so sibling folders do not see each other's
            // components.
            auto below = rel;
            below.push_back(name);
            find_claude_md_recursive(it->path(), below, root_text, out);
            continue;
        }
        std::error_code fec;
        // Unlike the folder test above, this one follows links: a CLAUDE.md that links to a
        // regular file is listed, and a dangling link is left out.
        if (!utf8 || !is_claude_md_name(name) || !it->is_regular_file(fec)) continue;
        std::error_code mec;
        // Also follows links, so a linked file is reported with the size of its target.
        auto size = fs::file_size(it->path(), mec);
        if (mec) throw varnel::Error("Failed to read file metadata: " + os_error(mec));
        fs::path rel_path;
        std::string rel_text;
        // Builds the path twice: rel_path keeps the raw bytes for joining with the root, and
        // rel_text is the readable form with "/" between parts. With rel {"docs", "api"} and the
        // name "CLAUDE.md", rel_text becomes "docs/api/CLAUDE.md". Directly in the root, rel is
        // empty and only the name remains.
        for (const auto& part : rel) {
            rel_path /= part;
            rel_text += lossy(part) + "/";
        }
        rel_path /= name;
        rel_text += name;
        // The second field begins with the root exactly as the caller gave it, so it is absolute
        // only when project_path is.
        out.push_back(ClaudeMdFile{rel_text, lossy(fs::path(root_text) / rel_path), static_cast<std::uint64_t>(size),
                                   mtime_or_zero(it->path())});
    }
}

// Replace a file's content atomically. A symbolic link (instruction files are often links into
// a dotfiles folder or to a sibling file) keeps being a link: the atomic writer replaces its target.
void write_file_keeping_links(const fs::path& path, const std::string& content) {
    support::files::atomic_write(path, content);
}

}  // namespace

std::vector<ClaudeMdFile> find_claude_md_files(const std::string& project_path) {
    LOG_INFO("Finding CLAUDE.md files in project: {}", project_path);
    std::error_code ec;
    // Tests only that something exists there. A path to a plain file passes and then fails in the
    // search with "Failed to read directory".
    if (!fs::exists(project_path, ec)) throw varnel::Error("Project path does not exist: " + project_path);
    std::vector<ClaudeMdFile> files;
    find_claude_md_recursive(project_path, {}, project_path, files);
    // Directory iteration has no defined order, so sorting is what makes the result repeatable.
    // The comparison is by bytes, with capitals before small letters: "CLAUDE.md" comes before
    // "docs/CLAUDE.md" but after "Api/CLAUDE.md".
    std::stable_sort(files.begin(), files.end(),
                     [](const ClaudeMdFile& a, const ClaudeMdFile& b) { return a.relative_path < b.relative_path; });
    LOG_INFO("Found {} CLAUDE.md files", files.size());
    return files;
}

std::string read_claude_md_file(const std::string& file_path) {
    LOG_INFO("Reading CLAUDE.md file: {}", file_path);
    std::error_code ec;
    // Unlike the system prompt readers, a missing file is an error here, because the caller named
    // this file.
    if (!fs::exists(file_path, ec)) throw varnel::Error("File does not exist: " + file_path);
    try {
        return read_text_file(file_path);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to read file: ") + e.what());
    }
}

std::string save_claude_md_file(const std::string& file_path, const std::string& content) {
    LOG_INFO("Saving CLAUDE.md file: {}", file_path);
    fs::path path(file_path);
    // A bare file name such as "CLAUDE.md" has no parent part, so there is no folder to create.
    // Otherwise the folders must exist before the write, as the file goes into them.
    if (path.has_parent_path()) {
        try {
            support::files::create_dirs(path.parent_path());
        } catch (const varnel::Error& e) {
            throw varnel::Error(std::string("Failed to create parent directory: ") + e.what());
        }
    }
    try {
        write_file_keeping_links(path, content);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to write file: ") + e.what());
    }
    return "File saved successfully";
}

std::string get_system_prompt() {
    LOG_INFO("Reading CLAUDE.md system prompt");
    auto path = get_claude_dir() / "CLAUDE.md";
    std::error_code ec;
    // No file yet counts as an empty prompt, so callers cannot tell a missing file from an empty
    // one. A file that exists but cannot be read throws below.
    if (!fs::exists(path, ec)) {
        LOG_WARN("CLAUDE.md not found");
        return "";
    }
    try {
        return read_text_file(path);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to read CLAUDE.md: ") + e.what());
    }
}

std::string save_system_prompt(const std::string& content) {
    LOG_INFO("Saving CLAUDE.md system prompt");
    auto path = get_claude_dir() / "CLAUDE.md";
    try {
        write_file_keeping_links(path, content);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to write CLAUDE.md: ") + e.what());
    }
    return "System prompt saved successfully";
}

// Throws separate messages for an unknown home folder and a missing .codex folder. With the home
// folder /home/user the result is /home/user/.codex.
fs::path find_codex_dir() {
    auto home = user_home_folder();
    if (!home) throw varnel::Error("Could not find home directory");
    auto dir = *home / ".codex";
    std::error_code ec;
    if (!fs::exists(dir, ec))
        throw varnel::Error("Codex directory not found at " + lossy(dir) + ". Please ensure Codex CLI is installed.");
    return dir;
}

namespace {
// Shared by the Codex read and save, so both report a missing folder in the same words. The
// original message is kept inside the new one and also logged.
fs::path codex_dir_for_prompt() {
    try {
        return find_codex_dir();
    } catch (const varnel::Error& e) {
        LOG_ERROR("Failed to get Codex directory: {}", e.what());
        throw varnel::Error(std::string("无法访问 Codex 目录: ") + e.what() + "。请确保已安装 Codex CLI。");
    }
}
}  // namespace

std::string get_codex_system_prompt() {
    LOG_INFO("Reading AGENTS.md system prompt from Codex directory");
    // The folder lookup throws when .codex is missing, so the empty answer below covers only a
    // missing AGENTS.md inside an existing folder.
    auto path = codex_dir_for_prompt() / "AGENTS.md";
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        LOG_WARN("AGENTS.md not found at {}", lossy(path));
        return "";
    }
    try {
        return read_text_file(path);
    } catch (const varnel::Error& e) {
        LOG_ERROR("Failed to read AGENTS.md: {}", e.what());
        throw varnel::Error(std::string("读取 AGENTS.md 失败: ") + e.what());
    }
}

std::string save_codex_system_prompt(const std::string& content) {
    LOG_INFO("Saving AGENTS.md system prompt to Codex directory");
    // The lookup has confirmed that the folder exists, so nothing is created before the write. Its
    // error is thrown outside the try and does not get the save prefix.
    auto path = codex_dir_for_prompt() / "AGENTS.md";
    try {
        write_file_keeping_links(path, content);
    } catch (const varnel::Error& e) {
        LOG_ERROR("Failed to write AGENTS.md: {}", e.what());
        throw varnel::Error(std::string("保存 AGENTS.md 失败: ") + e.what());
    }
    LOG_INFO("Successfully saved AGENTS.md to {}", lossy(path));
    return "Codex 系统提示词保存成功";
}

namespace {

using shell::Call;

ojson cmd_find_claude_md_files(Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    // The records have to be converted to JSON here. The other handlers return plain strings,
    // which convert to a JSON string by themselves.
    return support::json::write(find_claude_md_files(project_path));
}

ojson cmd_read_claude_md_file(Call& call) {
    auto file_path = call.arg<std::string>("filePath");
    return read_claude_md_file(file_path);
}

ojson cmd_save_claude_md_file(Call& call) {
    auto file_path = call.arg<std::string>("filePath");
    auto content = call.arg<std::string>("content");
    return save_claude_md_file(file_path, content);
}

ojson cmd_get_system_prompt(Call&) {
    return get_system_prompt();
}

ojson cmd_save_system_prompt(Call& call) {
    auto content = call.arg<std::string>("content");
    return save_system_prompt(content);
}

ojson cmd_get_codex_system_prompt(Call&) {
    return get_codex_system_prompt();
}

ojson cmd_save_codex_system_prompt(Call& call) {
    auto content = call.arg<std::string>("content");
    return save_codex_system_prompt(content);
}

// Starting an interactive Claude session from here is refused; the lookup still runs so that a
// missing executable is reported as such.
ojson cmd_open_new_session(Call& call) {
    auto path = call.arg<std::string>("path");
    LOG_INFO("Opening new Claude Code session at path: {}", path);
    // Called only for the error it may throw; the path it finds is dropped.
    cli_discovery::find_claude_binary(call.app());
    LOG_ERROR("Cannot spawn processes directly in production builds");
    // A call that gets past the lookup ends here, so this command has no successful answer.
    throw varnel::Error(
        "Direct process spawning is not available in production builds. Please use Claude Code directly or use the "
        "integrated execution commands.");
}

// Ties the command names to their handlers during static initialization. Callers depend on the
// strings, so a handler can be renamed freely but its string cannot.
const shell::Register kRegister{{
    {"find_claude_md_files", cmd_find_claude_md_files},
    {"read_claude_md_file", cmd_read_claude_md_file},
    {"save_claude_md_file", cmd_save_claude_md_file},
    {"get_system_prompt", cmd_get_system_prompt},
    {"save_system_prompt", cmd_save_system_prompt},
    {"get_codex_system_prompt", cmd_get_codex_system_prompt},
    {"save_codex_system_prompt", cmd_save_codex_system_prompt},
    {"open_new_session", cmd_open_new_session},
}};

}  // namespace

}  // namespace varnel::commands::claude
