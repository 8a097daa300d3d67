// Finding and reading the Gemini CLI's chat files of a project. Two layouts exist:
//  - `~/.gemini/tmp/<sha256 of the project path>/chats/*.json`: one JSON object per chat
//    (sessionId, projectHash, startTime, lastUpdated, messages);
//  - `~/.gemini/tmp/<short name>/chats/session-<time>-<8 hex>.jsonl`, where the short name is the
//    project's entry in `~/.gemini/projects.json`: a header line, message records, and lines that
//    edit what came before (`$set` of header keys, `$patch` of records by id, `$rewindTo` an id).
// Both are read into the same GeminiSessionDetail. Used by the session commands and by the
// prompt checkpoints of Gemini sessions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/gemini/types.hpp"

namespace varnel::commands::gemini {

// SHA-256 of the path text exactly as given, 64 lower-case hex digits.
std::string project_hash(std::string_view project_path);
// <gemini_dir>/tmp/<project hash>. Throws varnel::Error("Failed to get home directory").
std::filesystem::path gemini_project_dir(std::string_view project_path);
// <gemini_dir>/tmp/<short name> when projects.json names one for this exact path.
std::optional<std::filesystem::path> gemini_short_project_dir(std::string_view project_path);

enum class ChatFormat { Json, Jsonl };

struct ChatFile {
    std::filesystem::path path;
    ChatFormat format = ChatFormat::Json;
};

// The chat files of a project in listing order: the hash folder's `*.json` first, then the short
// name folder's `*.jsonl` (and `*.json`). `found_folder` is set when any chats folder exists.
// An entry that cannot be read is skipped and logged. Throws varnel::Error
// "Failed to read chats directory: ..." when a chats folder exists but cannot be listed.
std::vector<ChatFile> find_chat_files(std::string_view project_path, bool* found_folder = nullptr);

// A chat file of either layout; throws on unreadable or malformed content.
GeminiSessionDetail load_gemini_session_detail(const std::filesystem::path& path);
GeminiSessionDetail load_chat(const ChatFile& file);
// The JSONL layout from its text, with every edit line applied.
GeminiSessionDetail parse_jsonl_chat(std::string_view text);

// The text a chat opens with: for the JSON layout the first message's `content` when it is a
// text; for the JSONL layout the first user record that is not the CLI's own session-context
// preamble (its text parts joined).
std::optional<std::string> first_message(const GeminiSessionDetail& chat, ChatFormat format);

// A message's `content` as text: the text itself, or the `text` of its parts joined by line feeds;
// nullopt when it holds no text at all.
std::optional<std::string> message_text(const json& content);
// True for the CLI's own `<session_context>` preamble, which it stores as a user record.
bool is_session_preamble(std::string_view text);

// The first loaded chat of the project with this session id.
struct FoundChat {
    ChatFile file;
    GeminiSessionDetail detail;
};
std::optional<FoundChat> find_chat(std::string_view project_path, std::string_view session_id);

}  // namespace varnel::commands::gemini
