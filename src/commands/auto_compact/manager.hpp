// The auto-compact manager: per-session token accounting and the decision when a Claude session
// is due for compaction. Everything is kept in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"

namespace varnel::shell {
class App;
}

namespace varnel::commands::auto_compact {

// "Smart", "Aggressive", "Conservative" or {"Custom": "<instructions>"}.
struct CompactionStrategy {
    enum class Kind { Smart, Aggressive, Conservative, Custom };
    Kind kind = Kind::Smart;
    std::string custom;  // the instructions of Custom

    bool operator==(const CompactionStrategy&) const = default;
};

// "Active", "Idle", "Compacting" or {"CompactionFailed": "<message>"}.
struct SessionStatus {
    enum class Kind { Active, Idle, Compacting, CompactionFailed };
    Kind kind = Kind::Active;
    std::string message;  // the failure of CompactionFailed

    bool operator==(const SessionStatus&) const = default;
};

struct AutoCompactConfig {
    bool enabled = true;
    std::uint64_t max_context_tokens = 120000;
    double compaction_threshold = 0.85;
    std::uint64_t min_compaction_interval = 300;  // seconds
    CompactionStrategy compaction_strategy;
    bool preserve_recent_messages = true;
    std::uint64_t preserve_message_count = 10;
    std::optional<std::string> custom_instructions;
};

struct SessionContext {
    std::string session_id;
    std::string project_path;
    std::uint64_t current_tokens = 0;
    std::uint64_t message_count = 0;
    std::optional<support::time::SysTime> last_compaction;  // JSON: whole Unix seconds or null
    std::uint64_t compaction_count = 0;
    std::string model;
    SessionStatus status;
};

struct AutoCompactStatus {
    bool enabled = true;
    bool is_monitoring = false;
    std::uint64_t sessions_count = 0;
    std::uint64_t total_compactions = 0;
    std::uint64_t max_context_tokens = 0;
    double compaction_threshold = 0;
};

ojson to_json(const CompactionStrategy& s);
ojson to_json(const SessionStatus& s);
ojson to_json(const AutoCompactConfig& c);
ojson to_json(const SessionContext& c);
ojson to_json(const AutoCompactStatus& s);
// Reads a configuration record; throws support::json::ReadError with the reader's wording.
AutoCompactConfig config_from_json(const json& v);

// The instruction text of a compaction run: the strategy's text, and the custom instructions after
// two line feeds when there are any.
std::string compaction_instructions(const CompactionStrategy& strategy, const std::optional<std::string>& custom);

// Time between two monitor passes (30 s); tests shorten it.
void set_monitor_period(std::chrono::milliseconds period);

// `max_context_tokens` × `compaction_threshold`, truncated toward zero and saturating.
std::uint64_t compaction_threshold_tokens(const AutoCompactConfig& config);

// A handle to the shared parts; copies share them.
class AutoCompactManager {
public:
    AutoCompactManager();

    void register_session(const std::string& session_id, const std::string& project_path, const std::string& model);
    void unregister_session(const std::string& session_id);
    // True when this report marked the session Compacting.
    bool update_session_tokens(const std::string& session_id, std::uint64_t token_count);

    AutoCompactConfig get_auto_compact_config_body() const;
    void replace_auto_compact_config(const AutoCompactConfig& config);
    std::optional<SessionContext> get_session_context(const std::string& session_id) const;
    std::vector<SessionContext> get_all_sessions() const;
    AutoCompactStatus get_status() const;

    // Starts the monitor loop unless one runs: a pass every monitor period starts a compaction for
    // every session marked Compacting (while enabled) that has none running.
    void start_monitoring(shell::App& app);
    // The loop ends at its next pass; a start before then replaces it rather than adding a second.
    void stop_monitoring();
    bool is_monitoring() const;

    // Runs `claude --resume <session> /compact` in the session's folder with the strategy's
    // instructions on stdin and updates the session from the outcome. Throws varnel::Error with
    // the failure (also "A compaction is already running for session <id>").
    void perform_compaction(shell::App& app, const std::string& session_id);
    // Starts perform_compaction as a task unless the session has a compaction running; returns
    // whether one was started. `failure_prefix` is logged before a failure's message.
    bool start_background_compaction(shell::App& app, const std::string& session_id, std::string failure_prefix);

private:
    struct Sessions {
        std::mutex mu;
        std::unordered_map<std::string, SessionContext> map;
        std::unordered_set<std::string> compacting;  // sessions whose compaction run is under way
    };
    struct Config {
        std::mutex mu;
        AutoCompactConfig value;
    };
    struct Flag {
        std::mutex mu;
        bool value = false;
        std::uint64_t generation = 0;  // the loop that may run; an older loop ends at its next pass
    };
    bool claim_compaction(const std::string& session_id);
    void run_claimed_compaction(shell::App& app, const std::string& session_id);
    void monitor_pass(shell::App& app, std::uint64_t generation);
    std::shared_ptr<Sessions> sessions_;
    std::shared_ptr<Config> config_;
    std::shared_ptr<Flag> monitoring_;
};

}  // namespace varnel::commands::auto_compact
