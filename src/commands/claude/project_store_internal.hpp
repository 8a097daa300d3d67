// Helpers shared by the files behind project_store.hpp (not part of its public interface): the
// typed view of one session line read with simdjson, and the project folders that name one path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace varnel::commands::claude::store {

std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view part);

// Parse one line as JSON with this thread's parser; false for anything that is not one valid UTF-8
// JSON document. Elements are valid until the thread's next parse.
bool parse_line(std::string_view line, simdjson::dom::element& out);

// The last member of an object named `key` (a later duplicate replaces an earlier one, as a
// generic JSON value reads it).
bool last_member(simdjson::dom::object obj, std::string_view key, simdjson::dom::element& out);
bool string_member(simdjson::dom::element e, std::string_view key, std::string_view& out);

// The keys of a session line that the entry record reads, checked the way a typed reader checks
// them: wrong types and repeated keys make the line unreadable; null counts as absent.
struct EntryView {
    std::optional<std::string_view> type;
    std::optional<std::string_view> timestamp;
    bool has_message = false;
    std::optional<std::string_view> role;
    std::optional<simdjson::dom::element> content;
};
bool read_entry_view(simdjson::dom::element doc, EntryView& view);

// The project path of a folder from its session files (kept per folder while the folder's time is
// unchanged), else the decoded folder name.
std::string project_path_or_decoded(const std::filesystem::path& folder, const std::string& name, bool log_fallback);

// The first folder under `projects` whose project path has the same comparison key as the
// decoded id; its folder name.
std::optional<std::string> find_folder_of_same_path(const std::filesystem::path& claude_dir,
                                                    const std::string& project_id);

struct Folder {
    std::string name;
    std::filesystem::path path;
};

// The folders under `projects` other than `except` whose project path has the comparison key
// `key`, in directory order: the list shows them and `except` as one project (one path written
// under an older and a newer folder naming, say).
std::vector<Folder> other_folders_of_project(const std::filesystem::path& claude_dir, const std::string& key,
                                             const std::string& except);

}  // namespace varnel::commands::claude::store
