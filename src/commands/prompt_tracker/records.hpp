// Checkpoint records of Claude sessions: one JSON file per session,
// <.claude>/projects/<projectId>/sessions/<sessionId>.git-records.json, mapping the prompt index
// (a decimal text key) to the commits before and after that prompt. Also the execution settings
// as the checkpoint commands read them (strictly: a broken file is a failure, not the defaults).
//
// Failures carry only their context text ("Failed to read git records file"); the cause is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/permission_config/execution_config.hpp"
#include "support/json.hpp"

namespace varnel::commands::prompt_tracker {

// `commitBefore` is "" for a prompt sent without a checkpoint (checkpoints off, or the folder may not
// receive commits): the record still says that the prompt was sent from here. `promptDigest` is the
// digest of the prompt's text (absent in records of older versions); `timestamp` is when it was sent.
struct GitRecord {
    std::string commitBefore;
    std::optional<std::string> commitAfter;
    std::int64_t timestamp = 0;
    std::optional<std::string> promptDigest;
    bool operator==(const GitRecord&) const = default;
};
VARNEL_RECORD(GitRecord, commitBefore, commitAfter, timestamp, promptDigest)

using GitRecords = std::map<std::uint64_t, GitRecord>;

// What a records file's text holds.
enum class RecordsContent {
    Records,    // an object keyed by prompt indices
    OldFormat,  // an object of records keyed by other texts (an older form): no usable records
    Unreadable  // not JSON, not an object, or a value that is not a record
};
RecordsContent parse_git_records(std::string_view text, GitRecords& out);
std::string serialize_git_records(const GitRecords& records);

std::filesystem::path git_records_path(const std::string& session_id, const std::string& project_id);
GitRecords load_git_records(const std::string& session_id, const std::string& project_id);
// Writes the whole map. An existing file whose content is unreadable is first kept beside
// under "<name>.unreadable-<unix seconds>" (logged), so its content is never lost by a save.
void save_git_records(const std::string& session_id, const std::string& project_id, const GitRecords& records);
std::optional<GitRecord> get_git_record(const std::string& session_id, const std::string& project_id,
                                        std::uint64_t prompt_index);
void save_git_record(const std::string& session_id, const std::string& project_id, std::uint64_t prompt_index,
                     const GitRecord& record);
// Removes the records of prompt_index + 1 .. prompt_count - 1 and writes the file.
void truncate_git_records(const std::string& session_id, const std::string& project_id, std::uint64_t prompt_count,
                          std::uint64_t prompt_index);
// Removes the records under the given keys and writes the file.
void remove_git_records(const std::string& session_id, const std::string& project_id,
                        const std::vector<std::uint64_t>& keys);

// execution_config.json of the .claude folder: the defaults when absent; throws
// "Failed to get claude dir", "Failed to read execution config file" or
// "Failed to parse execution config".
permission_config::ClaudeExecutionConfig read_execution_config();

}  // namespace varnel::commands::prompt_tracker
