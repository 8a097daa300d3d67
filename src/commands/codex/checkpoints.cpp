// Prompt checkpoints and rewind of Codex sessions: the prompts of a rollout file, its cut before a
// prompt, and the five commands over the shared checkpoint steps.
#include "commands/codex/paths.hpp"
#include "commands/codex/session/files.hpp"
#include "commands/prompt_tracker/engine_checkpoints.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::codex {

static constexpr std::string_view kLogTarget = "varnel::commands::codex::checkpoints";

namespace fs = std::filesystem;
namespace pt = prompt_tracker;

namespace {

// The views in lines point into text, so they hold only while this text is alive and unchanged. Do
// not edit text after the split, and do not keep a line longer than its Rollout.
struct Rollout {
    fs::path path;
    std::string text;
    std::vector<std::string_view> lines;
};

Rollout read_rollout(const std::string& session_id) {
    const fs::path dir = codex_sessions_dir();
    auto file = find_codex_session_file(dir, session_id);
    if (!file) throw varnel::Error("Session file not found for: " + session_id);
    Rollout r{*file, {}, {}};
    try {
        r.text = support::files::read_file(*file);
        // Thrown inside the try on purpose: the handler below catches it, so bad encoding and a
        // failed read both reach the caller with the same "Failed to read session file" prefix.
        if (!support::files::is_valid_utf8(r.text)) throw varnel::Error("stream did not contain valid UTF-8");
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read session file: ") + e.what());
    }
    r.lines = pt::split_lines(r.text);
    return r;
}

// The prompt text of a rollout line, or nullopt for any other line (one that is not JSON included).
std::optional<std::string> prompt_of(std::string_view line, json* parsed = nullptr) {
    // Blank lines are dropped before parsing, which would only fail on them.
    if (support::text::trim(line).empty()) return std::nullopt;
    json v;
    try {
        v = support::json::parse(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto text = user_prompt_text(v);
    // The prompt text is taken from v before v is moved away. The caller's parsed value is written
    // only when the line is a prompt and otherwise keeps what it held.
    if (text && parsed) *parsed = std::move(v);
    return text;
}

// Lists the prompts in file order. The second parameter is there for the shared signature and is
// not used, because the session id alone finds the rollout file.
std::vector<pt::PromptRecord> extract_codex_prompts(const std::string& session_id, const std::string&) {
    const auto rollout = read_rollout(session_id);
    std::vector<pt::PromptRecord> out;
    for (const auto& line : rollout.lines) {
        json v;
        auto text = prompt_of(line, &v);
        if (!text) continue;
        auto ts = v.find("timestamp");
        // out.size() is taken before the record is added, so prompts are numbered 0, 1, 2 and
        // other lines do not count. truncate_codex_session counts with the same prompt_of test,
        // which is what makes an index from here name the same prompt there; change both together.
        out.push_back(pt::PromptRecord{out.size(), *text, "", std::nullopt,
                                       pt::prompt_time(ts == v.end() ? nullptr : &*ts), "cli"});
    }
    return out;
}

// Drops prompt n, counted from 0, and everything after it. The new text is built in full in memory
// and then replaces the file in one atomic write.
void truncate_codex_session(const std::string& session_id, const std::string&, std::uint64_t n) {
    const auto rollout = read_rollout(session_id);
    std::optional<std::size_t> cut;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < rollout.lines.size() && !cut; ++i)
        if (prompt_of(rollout.lines[i]) && count++ == n) cut = i;
    // An n past the last prompt ends here, before any write, so the session file keeps its
    // content.
    if (!cut) throw varnel::Error("Prompt #" + std::to_string(n) + " not found in session");
    LOG_INFO("[Codex Rewind] Total lines: {}, truncating at line {} (prompt #{})", rollout.lines.size(), *cut, n);
    // A prompt on the very first line gives cut 0, and the text stays empty.
    std::string text;
    for (std::size_t i = 0; i < *cut; ++i) {
        text += rollout.lines[i];
        // Every kept line ends with a line feed, so the CLI's next appended line stays a line of its own.
        text += '\n';
    }
    try {
        support::files::atomic_write(rollout.path, text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write truncated session: ") + e.what());
    }
    LOG_INFO("[Codex Rewind] Truncated session: kept {} lines, deleted {} lines", *cut, rollout.lines.size() - *cut);
}

// The description of Codex that the shared checkpoint steps work from, built on the first call and
// then shared by all five commands. The two functions above are handed over as callbacks, so their
// signatures must fit what EngineCheckpoints expects.
const pt::EngineCheckpoints& codex_checkpoints() {
    static const pt::EngineCheckpoints e{
        "Codex",
        kLogTarget,
        [] {
            // The folder is looked up when the callback runs, not when the description is built,
            // and a failure is replaced by one plain message.
            try {
                return codex_dir();
            } catch (const std::exception&) {
                throw varnel::Error("Failed to get home directory");
            }
        },
        extract_codex_prompts,
        truncate_codex_session,
        "",
        "此提示词没有关联的 Git 记录，只能删除对话历史。",
        "此提示词没有关联的 Git 记录（可能来自 CLI），只能删除对话历史。",
        true,
    };
    return e;
}

ojson record_codex_prompt_sent(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    const auto text = call.arg<std::string>("promptText");
    return pt::engine_prompt_sent(codex_checkpoints(), sid, path, text);
}

ojson record_codex_prompt_completed(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    const auto index = call.arg<std::uint64_t>("promptIndex");
    pt::engine_prompt_completed(codex_checkpoints(), sid, path, index);
    return nullptr;
}

ojson get_codex_prompt_list(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    // This command takes no project path and hands on an empty one, which extract_codex_prompts
    // ignores.
    return support::json::write(pt::engine_prompt_list(codex_checkpoints(), sid, ""));
}

ojson check_codex_rewind_capabilities(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto index = call.arg<std::uint64_t>("promptIndex");
    return support::json::write(pt::engine_rewind_capabilities(codex_checkpoints(), sid, "", index));
}

ojson revert_codex_to_prompt(shell::Call& call) {
    // All four arguments are read before the engine starts, so a failure to read one leaves the
    // session as it was.
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    const auto index = call.arg<std::uint64_t>("promptIndex");
    const auto mode = call.arg<pt::RewindMode>("mode");
    return pt::engine_revert_to_prompt(codex_checkpoints(), sid, path, index, mode);
}

}  // namespace

static const shell::Register kRegister{{
    {"record_codex_prompt_sent", record_codex_prompt_sent},
    {"record_codex_prompt_completed", record_codex_prompt_completed},
    {"get_codex_prompt_list", get_codex_prompt_list},
    {"check_codex_rewind_capabilities", check_codex_rewind_capabilities},
    {"revert_codex_to_prompt", revert_codex_to_prompt},
}};

}  // namespace varnel::commands::codex
