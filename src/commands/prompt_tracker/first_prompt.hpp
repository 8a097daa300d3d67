// The checkpoint of the first prompt of a new Claude session. The session id that names the
// records file is only known once the run has started, so the commit is taken before the run
// starts and stored under the prompt's own index, 0, as soon as the run names its session
// (whether or not the CLI has already written the prompt to its file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel::commands::prompt_tracker {

struct FirstPromptCheckpoint {
    std::string project_path;
    std::string commit;      // HEAD before the run
    std::int64_t timestamp;  // Unix seconds when it was taken
};

// The steps `record_prompt_sent` takes before a prompt (the execution settings' switch, a
// repository with a commit, HEAD), for a run that has no session id yet. nullopt when git work is
// switched off or a step fails (logged): the run then goes on without a checkpoint.
std::optional<FirstPromptCheckpoint> take_first_prompt_checkpoint(const std::string& project_path);

// Stores the checkpoint under prompt #0 of the session, in the project of its folder (the project
// id the pages derive from the path). Failures are logged, never thrown: the run is not affected.
void store_first_prompt_checkpoint(const FirstPromptCheckpoint& checkpoint, const std::string& session_id);

}  // namespace varnel::commands::prompt_tracker
