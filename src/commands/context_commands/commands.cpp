// The pages' views of the auto-compact manager's session records. Both run on the dispatch
// thread and only copy records under the manager's session lock.
#include "commands/context_manager/manager.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::context_commands {

using context_manager::AutoCompactManager;

namespace {

ojson get_session_context_stats(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    auto manager = call.state<AutoCompactManager>("state");
    auto ctx = manager->get_session_context(session_id);
    if (!ctx) return nullptr;
    return context_manager::to_json(*ctx);
}

ojson get_all_monitored_sessions(shell::Call& call) {
    auto manager = call.state<AutoCompactManager>("state");
    ojson out = ojson::array();
    for (const auto& ctx : manager->get_all_sessions()) out.push_back(context_manager::to_json(ctx));
    return out;
}

}  // namespace

static const shell::Register kRegister{{
    {"get_session_context_stats", get_session_context_stats},
    {"get_all_monitored_sessions", get_all_monitored_sessions},
}};

}  // namespace varnel::commands::context_commands
