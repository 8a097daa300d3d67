// The pages' commands over the auto-compact manager: registration, token reports, configuration,
// the monitor and compactions on demand. The two views of session records run on the dispatch
// thread and only copy records under the manager's session lock.
#include "shell/commands.hpp"
#include "commands/auto_compact/manager.hpp"
#include "shell/invoke.hpp"
#include "support/log.hpp"

namespace varnel::commands::auto_compact {

static constexpr std::string_view kLogTarget = "varnel::commands::auto_compact::commands";

namespace {

// The returned pointer shares ownership, so the manager lives at least as long as the handler that
// holds it.
std::shared_ptr<AutoCompactManager> manager_of(shell::Call& call) {
    return call.state<AutoCompactManager>("state");
}

// An unregistered session is answered with null, not an error.
ojson get_session_context_stats(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    auto ctx = manager_of(call)->get_session_context(session_id);
    if (!ctx) return nullptr;
    return auto_compact::to_json(*ctx);
}

// The order is that of an unordered map, so a caller must not rely on it.
ojson get_all_monitored_sessions(shell::Call& call) {
    ojson out = ojson::array();
    for (const auto& ctx : manager_of(call)->get_all_sessions()) out.push_back(auto_compact::to_json(ctx));
    return out;
}

ojson init_auto_compact_manager(shell::Call& call) {
    LOG_INFO("Initializing auto-compact manager");
    // The manager registered at start-up stays the one every command and run uses; it gets its
    // monitor back if it was stopped, and no second monitor is ever started beside it.
    if (auto existing = call.app().try_state<AutoCompactManager>()) {
        existing->start_monitoring(call.app());
    } else {
        // The loop captures a copy of the handle that shares the parts of `fresh`, so it works on
        // the same sessions and configuration as the manager stored below.
        auto fresh = std::make_shared<AutoCompactManager>();
        fresh->start_monitoring(call.app());
        call.app().manage(fresh);
    }
    LOG_INFO("Auto-compact manager initialized successfully");
    return nullptr;
}

// Registering an id again starts its record afresh: tokens, counts and the time of the last
// compaction are lost.
ojson register_auto_compact_session(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    const auto project_path = call.arg<std::string>("projectPath");
    const auto model = call.arg<std::string>("model");
    LOG_INFO("Registering session {} for auto-compact", session_id);
    manager_of(call)->register_session(session_id, project_path, model);
    return nullptr;
}

// An unknown id is accepted silently. A compaction already under way is not cancelled; its outcome
// is simply no longer recorded.
ojson unregister_auto_compact_session(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    LOG_INFO("Unregistering session {} from auto-compact", session_id);
    manager_of(call)->unregister_session(session_id);
    return nullptr;
}

// `tokenCount` is the session's current total, not an increment. The answer says whether this
// report found the session due, which can be true even when a run was already under way and none
// was started here.
ojson update_session_context(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    const auto tokens = call.arg<std::uint64_t>("tokenCount");
    auto manager = manager_of(call);
    const bool triggered = manager->update_session_tokens(session_id, tokens);
    if (triggered) {
        LOG_INFO("Auto-compaction triggered for session {}", session_id);
        // A session whose compaction is already under way gets no second one.
        manager->start_background_compaction(call.app(), session_id, "Background auto-compaction failed: ");
    }
    return triggered;
}

ojson trigger_manual_compaction(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    const auto custom = call.opt<std::string>("customInstructions");
    auto manager = manager_of(call);
    LOG_INFO("Manual compaction triggered for session {}", session_id);
    // The run takes its instructions from the shared configuration, so they have to be stored
    // before it starts. They stay there afterwards and apply to later runs of other sessions too;
    // without the argument the stored text is left as it is.
    if (custom) {
        auto config = manager->get_auto_compact_config_body();
        config.custom_instructions = *custom;
        manager->replace_auto_compact_config(config);
    }
    // Waits for the CLI to finish and lets a failure reach the caller as the command's error.
    // Neither `enabled` nor the token threshold is consulted on this path.
    manager->perform_compaction(call.app(), session_id);
    return nullptr;
}

ojson get_auto_compact_config(shell::Call& call) {
    return auto_compact::to_json(manager_of(call)->get_auto_compact_config_body());
}

ojson update_auto_compact_config(shell::Call& call) {
    const auto raw = call.arg<json>("config");
    auto_compact::AutoCompactConfig config;
    // The record is parsed completely before anything is replaced, so a bad field leaves the
    // active configuration untouched. The rethrow names the argument and the command, which the
    // reader does not know.
    try {
        config = auto_compact::config_from_json(raw);
    } catch (const support::json::ReadError& e) {
        throw varnel::Error(std::string("invalid args `config` for command `update_auto_compact_config`: ") + e.what());
    }
    LOG_INFO("Updating auto-compact configuration");
    manager_of(call)->replace_auto_compact_config(config);
    return nullptr;
}

// Does nothing when monitoring is already on, so repeated calls are harmless.
ojson start_auto_compact_monitoring(shell::Call& call) {
    LOG_INFO("Starting auto-compact monitoring");
    manager_of(call)->start_monitoring(call.app());
    return nullptr;
}

// Only clears the monitor flag: compactions in progress run on, and `update_session_context` can
// still start new ones.
ojson stop_auto_compact_monitoring(shell::Call& call) {
    LOG_INFO("Stopping auto-compact monitoring");
    manager_of(call)->stop_monitoring();
    return nullptr;
}

ojson get_auto_compact_status(shell::Call& call) {
    return auto_compact::to_json(manager_of(call)->get_status());
}

}  // namespace

// A handler that waits, as `trigger_manual_compaction` does for the CLI, belongs in this table and
// not in `kRegisterSync`, where it would hold up the commands behind it.
static const shell::Register kRegister{{
    {"init_auto_compact_manager", init_auto_compact_manager},
    {"register_auto_compact_session", register_auto_compact_session},
    {"unregister_auto_compact_session", unregister_auto_compact_session},
    {"update_session_context", update_session_context},
    {"trigger_manual_compaction", trigger_manual_compaction},
    {"get_auto_compact_config", get_auto_compact_config},
    {"update_auto_compact_config", update_auto_compact_config},
    {"start_auto_compact_monitoring", start_auto_compact_monitoring},
    {"stop_auto_compact_monitoring", stop_auto_compact_monitoring},
    {"get_auto_compact_status", get_auto_compact_status},
}};

// These run on the command thread, one after another.
static const shell::RegisterSync kRegisterSync{{
    {"get_session_context_stats", get_session_context_stats},
    {"get_all_monitored_sessions", get_all_monitored_sessions},
}};

}  // namespace varnel::commands::auto_compact
