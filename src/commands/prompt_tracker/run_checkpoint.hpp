// The checkpoint of a prompt whose run has no session id yet: the first prompt of a new Claude
// session, or a prompt sent to continue the folder's latest session (the CLI picks the session).
// The commit is taken before the run starts and stored as soon as the run names its session
// (whether or not the CLI has already written the prompt to its file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel::commands::prompt_tracker {

struct RunCheckpoint {
    std::string project_path;
    std::string commit;       // HEAD before the run; "" when no checkpoint is taken in the folder
    std::string digest;       // of the prompt's text
    std::int64_t timestamp;   // Unix seconds when it was taken
    std::int64_t started_ms;  // Unix milliseconds just before the run starts
};

// The steps `record_prompt_sent` takes before a prompt (the execution settings' switch, the
// folder's set-up, HEAD), for a run that has no session id yet. Without a checkpoint (switched off,
// a folder that takes no commits, a failing step: logged) the record still notes the prompt as sent
// from here; nullopt only when the execution settings cannot be read.
std::optional<RunCheckpoint> take_run_checkpoint(const std::string& project_path, const std::string& prompt_text);

// Stores the checkpoint in the session's records, in the project of its folder (the project id
// the pages derive from the path): a new session's prompt is prompt #0; a continued session's is
// numbered after the prompts the session file held before the run started. Failures are logged,
// never thrown: the run is not affected.
enum class RunKind { NewSession, Continued };
void store_run_checkpoint(const RunCheckpoint& checkpoint, RunKind kind, const std::string& session_id);

}  // namespace varnel::commands::prompt_tracker
