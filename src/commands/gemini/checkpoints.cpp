// Prompt checkpoints and rewind of Gemini sessions: the prompts of a chat (either layout), its cut
// before a prompt, and the five commands over the shared checkpoint steps.
#include "commands/gemini/chats.hpp"
#include "commands/gemini/config.hpp"
#include "commands/prompt_tracker/engine_checkpoints.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::gemini {

// Passed on in the checkpoint descriptor below as well, so the shared steps and this code carry
// one and the same target.
static constexpr std::string_view kLogTarget = "varnel::commands::gemini::checkpoints";

namespace fs = std::filesystem;
namespace pt = prompt_tracker;

namespace {

// Finds the chat by its full session id; the 8-character prefix serves only the log and the error
// text, and an id shorter than 8 characters is its own prefix. The folder check comes first so
// that a project without any chats folder gets a different error from a session that is not among
// its chats.
FoundChat find_or_fail(const std::string& session_id, const std::string& project_path) {
    const std::string prefix = session_id.substr(0, 8);
    LOG_DEBUG("[Gemini] Searching for session file with prefix: {}", prefix);
    bool have_folder = false;
    auto files = find_chat_files(project_path, &have_folder);
    if (!have_folder) {
        // No chats folder at all: say so with the system's own words for the hash folder's one.
        std::error_code ec;
        // Opening the folder is done only to obtain the system's error code. If it opens after
        // all, for instance because it was created since the check above, the code is empty and
        // "no such file" stands in for it.
        fs::directory_iterator probe(gemini_project_dir(project_path) / "chats", ec);
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        throw varnel::Error("Failed to read sessions directory: " + support::files::os_error(ec));
    }
    auto found = find_chat(project_path, session_id);
    if (!found)
        throw varnel::Error("Session file not found for: " + session_id + " (searched for prefix: " + prefix + ")");
    LOG_INFO("[Gemini] Found matching session file: {}", found->file.path.string());
    // The move hands over the loaded messages; returning the dereferenced optional plainly would
    // copy the whole chat.
    return std::move(*found);
}

// The prompt text of a chat message: a user message whose text is not blank. Today's CLI stores the
// text as parts and opens every chat with its own `<session_context>` user record, which is no prompt.
std::optional<std::string> prompt_of(const json& m) {
    if (!m.is_object()) return std::nullopt;
    auto type = m.find("type");
    if (type == m.end() || *type != "user") return std::nullopt;
    auto content = m.find("content");
    std::optional<std::string> text;
    if (content != m.end()) text = message_text(*content);
    // The order matters: `content` is dereferenced only once a text exists, which implies the key
    // was found. A `content` that is a plain string is not tested for the preamble, so such a
    // message stays a prompt whatever it opens with.
    if (!text || support::text::trim(*text).empty() || (!content->is_string() && is_session_preamble(*text)))
        return std::nullopt;
    return text;
}

// Numbers the prompts densely from 0 in message order. With the messages preamble, user A, reply,
// user B, the prompts are A = 0 and B = 1, although B sits at message index 3.
std::vector<pt::PromptRecord> extract_gemini_prompts(const std::string& session_id, const std::string& project_path) {
    const auto chat = find_or_fail(session_id, project_path);
    std::vector<pt::PromptRecord> out;
    for (const auto& m : chat.detail.messages) {
        auto text = prompt_of(m);
        if (!text) continue;
        auto ts = m.find("timestamp");
        // The size before the push is the new record's index. A message without a timestamp passes
        // a null pointer to the time conversion.
        out.push_back(pt::PromptRecord{out.size(), *text, "NONE", std::nullopt,
                                       pt::prompt_time(ts == m.end() ? nullptr : &*ts), "project"});
    }
    return out;
}

// Takes the complete new file text, even when just one line was added, and puts the failing step
// in front of the error.
void write_chat(const fs::path& path, const std::string& text) {
    try {
        support::files::atomic_write(path, text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write session file: ") + e.what());
    }
}

// Cuts the chat just before prompt `n`, counted from 0 with the same test as the listing. The
// prompt itself goes too, along with everything after it.
void truncate_gemini_session(const std::string& session_id, const std::string& project_path, std::uint64_t n) {
    const auto chat = find_or_fail(session_id, project_path);
    // Starts at the end, so an `n` past the last prompt removes no message.
    std::size_t cut = chat.detail.messages.size();
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < chat.detail.messages.size(); ++i)
        if (prompt_of(chat.detail.messages[i]) && count++ == n) {
            cut = i;
            LOG_DEBUG("[Gemini Rewind] Found prompt #{} at message index {}", n, i);
            break;
        }
    LOG_INFO("[Gemini Rewind] Truncating: keeping {} messages (removing from index {})", cut, cut);

    // The file is read again as raw text because the loaded detail is a digest: one layout needs
    // its existing lines untouched, the other its whole document.
    std::string text;
    try {
        text = support::files::read_file(chat.file.path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read session file: ") + e.what());
    }
    if (chat.file.format == ChatFormat::Jsonl) {
        // The CLI's own way of taking messages back: a `$rewindTo` line naming the first message to
        // drop. Every line already written stays as it is.
        if (cut < chat.detail.messages.size()) {
            const auto& m = chat.detail.messages[cut];
            auto id = m.find("id");
            if (id == m.end()) throw varnel::Error("Prompt #" + std::to_string(n) + " has no message id to rewind to");
            // Without this a last line lacking its line feed would run together with the new one,
            // and neither would parse.
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += support::json::compact(json{{"$rewindTo", *id}}) + "\n";
            write_chat(chat.file.path, text);
        }
    } else {
        json doc;
        try {
            doc = support::json::parse(text);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to parse session JSON: ") + e.what());
        }
        // Only the `messages` array of the parsed document is shortened; the values of its other
        // keys are written back as read.
        auto messages = doc.is_object() ? doc.find("messages") : doc.end();
        if (!doc.is_object() || messages == doc.end() || !messages->is_array())
            throw varnel::Error("No messages array found in session");
        // The file may have become shorter between the two reads; the clamp keeps the iterator
        // within the array.
        messages->erase(messages->begin() + static_cast<std::ptrdiff_t>(std::min(cut, messages->size())),
                        messages->end());
        write_chat(chat.file.path, support::json::pretty(doc));
    }
    LOG_INFO("[Gemini Rewind] Truncated session to before prompt #{}", n);
}

// Built on first use and shared by the five commands. Listing and truncating are supplied together
// and must agree on prompt numbers. The folder is given as a function, so a missing home directory
// fails when it is asked for, not while this object is built.
const pt::EngineCheckpoints& gemini_checkpoints() {
    static const pt::EngineCheckpoints e{
        "Gemini",
        kLogTarget,
        [] { return gemini_dir(); },
        extract_gemini_prompts,
        truncate_gemini_session,
        "NONE",
        "此提示词没有关联的 Git 记录，只能删除消息，无法回滚代码",
        "此提示词没有关联的 Git 记录，只能删除消息",
        false,
    };
    return e;
}

ojson record_gemini_prompt_sent(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    const auto text = call.arg<std::string>("promptText");
    return pt::engine_prompt_sent(gemini_checkpoints(), sid, path, text);
}

// Answers with JSON null, as there is nothing to report beyond success.
ojson record_gemini_prompt_completed(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    const auto index = call.arg<std::uint64_t>("promptIndex");
    pt::engine_prompt_completed(gemini_checkpoints(), sid, path, index);
    return nullptr;
}

ojson get_gemini_prompt_list(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    return support::json::write(pt::engine_prompt_list(gemini_checkpoints(), sid, path));
}

ojson check_gemini_rewind_capabilities(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    const auto index = call.arg<std::uint64_t>("promptIndex");
    return support::json::write(pt::engine_rewind_capabilities(gemini_checkpoints(), sid, path, index));
}

// The index is the one given out by the prompt list, not a message index.
ojson revert_gemini_to_prompt(shell::Call& call) {
    const auto sid = call.arg<std::string>("sessionId");
    const auto path = call.arg<std::string>("projectPath");
    const auto index = call.arg<std::uint64_t>("promptIndex");
    const auto mode = call.arg<pt::RewindMode>("mode");
    return pt::engine_revert_to_prompt(gemini_checkpoints(), sid, path, index, mode);
}

}  // namespace

// Constructed during static initialisation, with no call from this code. The strings are the names
// callers use, so renaming one breaks its callers even though everything still compiles.
static const shell::Register kRegister{{
    {"record_gemini_prompt_sent", record_gemini_prompt_sent},
    {"record_gemini_prompt_completed", record_gemini_prompt_completed},
    {"get_gemini_prompt_list", get_gemini_prompt_list},
    {"check_gemini_rewind_capabilities", check_gemini_rewind_capabilities},
    {"revert_gemini_to_prompt", revert_gemini_to_prompt},
}};

}  // namespace varnel::commands::gemini
