// The record of live runs as the pages see it: every engine's running CLI runs in one list, and one
// run with its output so far, for a page that comes back to a session while its run goes on.
// Cancelling stays with each engine's own cancel command, which stops the run the same way.
#include "process/registry.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::runs {

namespace {

using process::ProcessRegistryState;

// Every running Claude, Codex and Gemini run, oldest first.
ojson list_running_sessions(shell::Call& call) {
    auto registry = call.state<ProcessRegistryState>("registry");
    ojson out = ojson::array();
    for (const auto& info : registry->registry->get_running_sessions()) out.push_back(process::to_json(info));
    return out;
}

// The running run of `engine` whose event id or CLI session id is `sessionId`, with `output`: its
// output lines so far as the pages received them, one a line, and `output_lines`: their number. The
// live output events carry each line's number beside the payload, so a page that listened before
// asking drops the lines it got here already. Null when no such run goes on.
ojson get_running_session(shell::Call& call) {
    const auto engine = call.arg<std::string>("engine");
    const auto session_id = call.arg<std::string>("sessionId");
    auto registry = call.state<ProcessRegistryState>("registry");
    auto info = registry->registry->find_session(engine, session_id);
    if (!info) return nullptr;
    ojson out = process::to_json(*info);
    auto so_far = registry->registry->get_output_so_far(info->run_id);
    out["output"] = std::move(so_far.text);
    out["output_lines"] = so_far.lines;
    return out;
}

}  // namespace

static const shell::Register kRegister{{
    {"list_running_sessions", list_running_sessions},
    {"get_running_session", get_running_session},
}};

}  // namespace varnel::commands::runs
