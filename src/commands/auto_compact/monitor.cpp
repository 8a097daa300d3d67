// The auto-compact monitor loop and the compaction run of a Claude session.
#include <atomic>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/auto_compact/manager.hpp"
#include "shell/app.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace varnel::commands::auto_compact {

static constexpr std::string_view kLogTarget = "varnel::commands::auto_compact::monitor";

namespace {

// Atomic because a pass may read it while another thread sets it.
std::atomic<std::int64_t> g_monitor_period_ms{30000};

// The fixed kinds bring their own text; Custom leaves the switch and uses the text stored with the
// strategy.
std::string strategy_text(const CompactionStrategy& s) {
    switch (s.kind) {
        case CompactionStrategy::Kind::Smart:
            return "Focus on preserving key information, decisions made, and current context. Remove redundant "
                   "explanations and verbose descriptions while keeping essential technical details and project state.";
        case CompactionStrategy::Kind::Aggressive:
            return "Preserve only the most critical information: current task, key decisions, and essential context. "
                   "Remove all explanatory text and focus on actionable items.";
        case CompactionStrategy::Kind::Conservative:
            return "Maintain comprehensive context while removing only obvious redundancies. Preserve detailed "
                   "explanations and keep full context of recent interactions.";
        case CompactionStrategy::Kind::Custom:
            break;
    }
    return s.custom;
}

}  // namespace

void set_monitor_period(std::chrono::milliseconds period) {
    // Read when a pass schedules its successor, so a wait already begun keeps its old length.
    g_monitor_period_ms = period.count();
}

std::string compaction_instructions(const CompactionStrategy& strategy, const std::optional<std::string>& custom) {
    std::string text = strategy_text(strategy);
    // Custom "Keep the API notes" with the extra text "Answer in French" gives "Keep the API
    // notes", a blank line, then "Additional instructions: Answer in French".
    if (custom) text += "\n\nAdditional instructions: " + *custom;
    return text;
}

void AutoCompactManager::start_monitoring(shell::App& app) {
    std::uint64_t generation;
    {
        // Testing the flag, setting it and taking a new generation happen under one lock, so of
        // two simultaneous starts only one gets a loop.
        std::lock_guard lock(monitoring_->mu);
        if (monitoring_->value) return;
        monitoring_->value = true;
        generation = ++monitoring_->generation;
    }
    // The task owns a copy of the handle, so it does not depend on this object's lifetime. `app`
    // is captured by reference and must outlive every task and timer.
    AutoCompactManager self = *this;
    app.spawn([self, &app, generation]() mutable {
        LOG_INFO("Starting auto-compact monitoring loop");
        self.monitor_pass(app, generation);
    });
}

void AutoCompactManager::stop_monitoring() {
    std::lock_guard lock(monitoring_->mu);
    monitoring_->value = false;
    LOG_INFO("Auto-compact monitoring stopped");
}

// One pass of the loop, which goes on by scheduling itself again; returning before that call is
// how it ends. For example, loop 1 is waiting when a stop and a start create generation 2: its
// next pass finds the flag true but 2 != 1 and returns.
void AutoCompactManager::monitor_pass(shell::App& app, std::uint64_t generation) {
    {
        std::lock_guard lock(monitoring_->mu);
        if (!monitoring_->value) {
            LOG_INFO("Auto-compact monitoring stopped");
            return;
        }
        // A stop followed by a start has a newer loop running: this one bows out.
        if (monitoring_->generation != generation) return;
    }
    // The ids are copied first because `start_background_compaction` locks the sessions itself;
    // calling it while iterating under that lock would deadlock.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(sessions_->mu);
        ids.reserve(sessions_->map.size());
        for (const auto& [id, ctx] : sessions_->map) ids.push_back(id);
    }
    for (const auto& id : ids) {
        bool due = false;
        {
            std::lock_guard sl(sessions_->mu);
            std::lock_guard cl(config_->mu);
            // Looked up again, since the session may have been unregistered after the ids were
            // copied.
            auto it = sessions_->map.find(id);
            due = config_->value.enabled && it != sessions_->map.end() &&
                  it->second.status.kind == SessionStatus::Kind::Compacting;
        }
        // Runs after both locks are released. The result is ignored: false only means that a run
        // is already under way.
        if (due) start_background_compaction(app, id, "Background compaction failed for session " + id + ": ");
    }
    AutoCompactManager self = *this;
    // The period is counted from the end of a pass, so passes of one loop do not overlap.
    app.run_after(std::chrono::milliseconds(g_monitor_period_ms.load()),
                  [self, &app, generation]() mutable { self.monitor_pass(app, generation); });
}

// Tests and sets in one step: `insert` reports true only for the caller that added the id. Whoever
// gets true must go on to `run_claimed_compaction`, which releases the claim; otherwise the
// session could never be compacted again.
bool AutoCompactManager::claim_compaction(const std::string& session_id) {
    std::lock_guard lock(sessions_->mu);
    return sessions_->compacting.insert(session_id).second;
}

bool AutoCompactManager::start_background_compaction(shell::App& app, const std::string& session_id,
                                                     std::string failure_prefix) {
    // Claimed before the task is spawned, so a second request is refused even if the first has not
    // begun to run.
    if (!claim_compaction(session_id)) return false;
    AutoCompactManager self = *this;
    app.spawn([self, &app, session_id, failure_prefix = std::move(failure_prefix)]() mutable {
        try {
            self.run_claimed_compaction(app, session_id);
        } catch (const std::exception& e) {
            LOG_ERROR("{}{}", failure_prefix, e.what());
        }
    });
    return true;
}

void AutoCompactManager::perform_compaction(shell::App& app, const std::string& session_id) {
    if (!claim_compaction(session_id)) {
        LOG_INFO("Executing auto-compaction for session {}", session_id);
        throw varnel::Error("A compaction is already running for session " + session_id);
    }
    run_claimed_compaction(app, session_id);
}

// Requires that the caller holds the claim for `session_id`. It copies what it needs, runs the CLI
// without any lock held, then locks again to record the outcome.
void AutoCompactManager::run_claimed_compaction(shell::App& app, const std::string& session_id) {
    // Gives the claim back on every way out, exceptions included. It is declared first so that it
    // is destroyed last: its destructor locks the sessions mutex, which the lock at the end of the
    // function must have released by then.
    struct Release {
        Sessions& s;
        const std::string& id;
        ~Release() {
            std::lock_guard lock(s.mu);
            s.compacting.erase(id);
        }
    } release{*sessions_, session_id};

    LOG_INFO("Executing auto-compaction for session {}", session_id);
    std::string project_path;
    std::optional<std::string> custom;
    {
        std::lock_guard sl(sessions_->mu);
        std::lock_guard cl(config_->mu);
        auto it = sessions_->map.find(session_id);
        // No record exists to hold a failure status, so this throws directly instead of going
        // through `fail`.
        if (it == sessions_->map.end()) throw varnel::Error("Session " + session_id + " not found");
        project_path = it->second.project_path;
        custom = config_->value.custom_instructions;
    }
    std::string instructions;
    {
        std::lock_guard cl(config_->mu);
        instructions = compaction_instructions(config_->value.compaction_strategy, custom);
    }

    // Always throws, so code after a call to it is not reached. It locks the sessions mutex and
    // must not be called with it held. The CompactionFailed status also keeps monitor passes from
    // retrying until a token report marks the session again.
    auto fail = [&](const std::string& message) {
        {
            std::lock_guard lock(sessions_->mu);
            auto it = sessions_->map.find(session_id);
            if (it != sessions_->map.end())
                it->second.status = SessionStatus{SessionStatus::Kind::CompactionFailed, message};
        }
        LOG_ERROR("Auto-compaction failed for session {}: {}", session_id, message);
        throw varnel::Error(message);
    };

    // The id becomes an argument of the CLI: it must never read as an option.
    if (session_id.empty() || session_id[0] == '-') fail("Invalid session id: " + session_id);
    std::string program;
    try {
        program = cli_discovery::find_claude_binary(app);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    support::process::SpawnOptions opts;
    // The session is named so that its own conversation is the one compacted.
    opts.argv = {program, "--resume", session_id, "/compact"};
    opts.cwd = project_path;
    support::process::CaptureResult result;
    try {
        // Waits for the CLI to exit; the instructions go to its standard input.
        result = support::process::run_capture(opts, std::nullopt, instructions);
    } catch (const std::exception& e) {
        fail(std::string("Failed to spawn compaction process: ") + e.what());
    }
    // A process that ran but did not succeed is a failure too, with its error output as the
    // message kept in the session's status.
    if (!support::process::exited_ok(result.status))
        fail("Compaction failed: " + support::files::lossy_utf8(result.err));

    std::lock_guard lock(sessions_->mu);
    auto it = sessions_->map.find(session_id);
    // Unregistered during the run: the compaction itself succeeded, so this is not an error, but
    // there is nothing left to update.
    if (it == sessions_->map.end()) return;
    auto& ctx = it->second;
    // Starts the minimum interval that `update_session_tokens` checks.
    ctx.last_compaction = std::chrono::system_clock::now();
    ctx.compaction_count += 1;
    ctx.status = SessionStatus{SessionStatus::Kind::Active, {}};
    // An estimate until the next report overwrites it: 102000 becomes 34000, with any remainder
    // dropped.
    ctx.current_tokens /= 3;
    LOG_INFO("Auto-compaction completed for session {}: compaction #{}, estimated tokens: {}", session_id,
             ctx.compaction_count, ctx.current_tokens);
}

}  // namespace varnel::commands::auto_compact
