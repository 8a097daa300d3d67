// The auto-compact manager's records, their JSON forms and the token accounting.
#include "commands/auto_compact/manager.hpp"

#include <cmath>
#include <limits>

#include "support/log.hpp"

namespace varnel::commands::auto_compact {

static constexpr std::string_view kLogTarget = "varnel::commands::auto_compact::manager";

namespace sj = support::json;

// Kinds without data become a bare string and Custom a one-key object, the two shapes
// `strategy_from_json` reads back. Custom leaves the switch by `break` to reach the object code.
ojson to_json(const CompactionStrategy& s) {
    switch (s.kind) {
        case CompactionStrategy::Kind::Smart:
            return "Smart";
        case CompactionStrategy::Kind::Aggressive:
            return "Aggressive";
        case CompactionStrategy::Kind::Conservative:
            return "Conservative";
        case CompactionStrategy::Kind::Custom:
            break;
    }
    ojson o = ojson::object();
    o["Custom"] = s.custom;
    return o;
}

ojson to_json(const SessionStatus& s) {
    switch (s.kind) {
        case SessionStatus::Kind::Active:
            return "Active";
        case SessionStatus::Kind::Idle:
            return "Idle";
        case SessionStatus::Kind::Compacting:
            return "Compacting";
        // The one status that carries data, so it is written below as an object around its
        // message.
        case SessionStatus::Kind::CompactionFailed:
            break;
    }
    ojson o = ojson::object();
    o["CompactionFailed"] = s.message;
    return o;
}

// The keys must stay equal to the names `config_from_json` looks up, or a configuration sent to a
// page could not be sent back.
ojson to_json(const AutoCompactConfig& c) {
    ojson o = ojson::object();
    o["enabled"] = c.enabled;
    o["max_context_tokens"] = c.max_context_tokens;
    o["compaction_threshold"] = c.compaction_threshold;
    o["min_compaction_interval"] = c.min_compaction_interval;
    o["compaction_strategy"] = to_json(c.compaction_strategy);
    o["preserve_recent_messages"] = c.preserve_recent_messages;
    o["preserve_message_count"] = c.preserve_message_count;
    // Written as null when absent, so the key is present in every record; the reader takes null
    // and a missing key alike.
    o["custom_instructions"] = c.custom_instructions ? ojson(*c.custom_instructions) : ojson(nullptr);
    return o;
}

ojson to_json(const SessionContext& c) {
    ojson o = ojson::object();
    o["session_id"] = c.session_id;
    o["project_path"] = c.project_path;
    o["current_tokens"] = c.current_tokens;
    o["message_count"] = c.message_count;
    // Set only by a successful compaction, so null means none has succeeded since the session was
    // registered.
    if (c.last_compaction) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.last_compaction->time_since_epoch()).count();
        // Times before the epoch are written as 0, like an unsigned seconds count.
        o["last_compaction"] = static_cast<std::uint64_t>(secs < 0 ? 0 : secs);
    } else {
        o["last_compaction"] = nullptr;
    }
    o["compaction_count"] = c.compaction_count;
    o["model"] = c.model;
    o["status"] = to_json(c.status);
    return o;
}

ojson to_json(const AutoCompactStatus& s) {
    ojson o = ojson::object();
    o["enabled"] = s.enabled;
    o["is_monitoring"] = s.is_monitoring;
    o["sessions_count"] = s.sessions_count;
    o["total_compactions"] = s.total_compactions;
    o["max_context_tokens"] = s.max_context_tokens;
    o["compaction_threshold"] = s.compaction_threshold;
    return o;
}

namespace {

// Accepts a bare name or an object with exactly one key; an empty object, one with two keys or any
// other type ends in the type error at the bottom.
CompactionStrategy strategy_from_json(const json& v) {
    static const std::vector<std::string_view> names{"Smart", "Aggressive", "Conservative", "Custom"};
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "Smart") return {CompactionStrategy::Kind::Smart, {}};
        if (s == "Aggressive") return {CompactionStrategy::Kind::Aggressive, {}};
        if (s == "Conservative") return {CompactionStrategy::Kind::Conservative, {}};
        // A known name in the wrong shape is reported as a shape error, not as an unknown variant;
        // the object branch does the same for the three plain names.
        if (s == "Custom") sj::fail_type("unit variant", "newtype variant");
        throw sj::ReadError(sj::unknown_variant(s, names));
    }
    if (v.is_object() && v.size() == 1) {
        const auto first = v.begin();
        const std::string& key = first.key();
        const json& value = first.value();
        if (key == "Custom") return {CompactionStrategy::Kind::Custom, sj::read<std::string>(value)};
        if (key == "Smart" || key == "Aggressive" || key == "Conservative")
            sj::fail_type("newtype variant", "unit variant");
        throw sj::ReadError(sj::unknown_variant(key, names));
    }
    sj::fail_type(sj::describe_unexpected(v), "enum CompactionStrategy");
}

// A missing key is an error and does not fall back to the struct's default, so a partial record
// cannot quietly reset settings.
template <class T>
void read_field(const json& v, const char* name, T& out) {
    auto it = v.find(name);
    if (it == v.end()) throw sj::ReadError(std::string("missing field `") + name + "`");
    out = sj::read<T>(*it);
}

}  // namespace

AutoCompactConfig config_from_json(const json& v) {
    AutoCompactConfig c;
    // The positional form: eight values in the order the struct declares them, such as [true,
    // 120000, 0.85, 300, "Smart", true, 10, null]. Adding or moving a field means changing the
    // count and these indexes together.
    if (v.is_array()) {
        if (v.size() != 8)
            throw sj::ReadError("invalid length " + std::to_string(v.size()) +
                                ", expected struct AutoCompactConfig with 8 elements");
        c.enabled = sj::read<bool>(v[0]);
        c.max_context_tokens = sj::read<std::uint64_t>(v[1]);
        c.compaction_threshold = sj::read<double>(v[2]);
        c.min_compaction_interval = sj::read<std::uint64_t>(v[3]);
        c.compaction_strategy = strategy_from_json(v[4]);
        c.preserve_recent_messages = sj::read<bool>(v[5]);
        c.preserve_message_count = sj::read<std::uint64_t>(v[6]);
        c.custom_instructions = sj::read<std::optional<std::string>>(v[7]);
        return c;
    }
    // The keyed form. Only known keys are looked up, so extra ones are ignored.
    if (!v.is_object()) sj::fail_type(sj::describe_unexpected(v), "struct AutoCompactConfig");
    read_field(v, "enabled", c.enabled);
    read_field(v, "max_context_tokens", c.max_context_tokens);
    read_field(v, "compaction_threshold", c.compaction_threshold);
    read_field(v, "min_compaction_interval", c.min_compaction_interval);
    auto it = v.find("compaction_strategy");
    if (it == v.end()) throw sj::ReadError("missing field `compaction_strategy`");
    c.compaction_strategy = strategy_from_json(*it);
    read_field(v, "preserve_recent_messages", c.preserve_recent_messages);
    read_field(v, "preserve_message_count", c.preserve_message_count);
    // The only key that may be missing; the field then stays empty.
    if (auto ci = v.find("custom_instructions"); ci != v.end())
        c.custom_instructions = sj::read<std::optional<std::string>>(*ci);
    return c;
}

std::uint64_t compaction_threshold_tokens(const AutoCompactConfig& config) {
    // With the defaults, 120000 × 0.85 gives 102000 tokens.
    const double product = static_cast<double>(config.max_context_tokens) * config.compaction_threshold;
    // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
    // settled before the cast. A threshold of 0 means that any token count reaches it.
    if (std::isnan(product) || product <= 0.0) return 0;
    // The bound is 2^64, which a double holds exactly; the largest 64-bit integer would itself
    // round up to it.
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

// The parts sit behind shared pointers because the monitor loop and background tasks capture
// copies of the manager and must see the same sessions, settings and flag.
AutoCompactManager::AutoCompactManager()
    : sessions_(std::make_shared<Sessions>()),
      config_(std::make_shared<Config>()),
      monitoring_(std::make_shared<Flag>()) {}

void AutoCompactManager::register_session(const std::string& session_id, const std::string& project_path,
                                          const std::string& model) {
    std::lock_guard lock(sessions_->mu);
    SessionContext ctx;
    ctx.session_id = session_id;
    ctx.project_path = project_path;
    ctx.model = model;
    // Replaces an existing entry whole. The `compacting` set is left alone, so a run under way for
    // this id still blocks a second one.
    sessions_->map.insert_or_assign(session_id, std::move(ctx));
    LOG_INFO("Registered session {} for auto-compact monitoring", session_id);
}

void AutoCompactManager::unregister_session(const std::string& session_id) {
    std::lock_guard lock(sessions_->mu);
    // The claim in `compacting` is not dropped here; the run that holds it gives it up when it
    // ends.
    sessions_->map.erase(session_id);
    LOG_INFO("Unregistered session {} from auto-compact monitoring", session_id);
}

bool AutoCompactManager::update_session_tokens(const std::string& session_id, std::uint64_t token_count) {
    // Where both mutexes are held, sessions come before configuration, here and in monitor.cpp.
    // Taking them in the other order could deadlock against those places.
    std::lock_guard sessions_lock(sessions_->mu);
    std::lock_guard config_lock(config_->mu);
    const auto& config = config_->value;
    // While disabled, a report is dropped altogether: neither the token count nor the message
    // count changes.
    if (!config.enabled) return false;
    auto it = sessions_->map.find(session_id);
    if (it == sessions_->map.end()) return false;
    auto& ctx = it->second;
    ctx.current_tokens = token_count;
    // Counts accepted reports, whatever number of messages each one stands for.
    ctx.message_count += 1;
    const std::uint64_t threshold = compaction_threshold_tokens(config);
    // A session without a successful compaction has no interval to wait out. A failed run does not
    // set the time either, so the next report over the threshold marks the session again.
    bool interval_passed = true;
    if (ctx.last_compaction) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *ctx.last_compaction)
                .count();
        // The system clock can be set back. Without this, a negative value would turn into a huge
        // unsigned one and pass as a long wait.
        if (elapsed < 0) elapsed = 0;
        interval_passed = static_cast<std::uint64_t>(elapsed) >= config.min_compaction_interval;
    }
    // With the defaults, 110000 tokens 200 seconds after a compaction give false, since 200 < 300;
    // the same count at 300 seconds gives true.
    if (token_count >= threshold && interval_passed) {
        LOG_INFO("Auto-compaction triggered for session {}: {} tokens (threshold: {})", session_id, token_count,
                 threshold);
        // This mark is what `monitor_pass` looks for, so the session is picked up even if the
        // caller starts no run itself.
        ctx.status = SessionStatus{SessionStatus::Kind::Compacting, {}};
        return true;
    }
    return false;
}

AutoCompactConfig AutoCompactManager::get_auto_compact_config_body() const {
    std::lock_guard lock(config_->mu);
    return config_->value;
}

void AutoCompactManager::replace_auto_compact_config(const AutoCompactConfig& config) {
    {
        std::lock_guard lock(config_->mu);
        // Takes effect with the next token report or monitor pass; a compaction that has already
        // copied its instructions keeps them.
        config_->value = config;
    }
    LOG_INFO("Auto-compact configuration updated");
}

std::optional<SessionContext> AutoCompactManager::get_session_context(const std::string& session_id) const {
    std::lock_guard lock(sessions_->mu);
    auto it = sessions_->map.find(session_id);
    if (it == sessions_->map.end()) return std::nullopt;
    // Returns a copy, because a reference into the map would be unprotected once the lock is
    // released.
    return it->second;
}

std::vector<SessionContext> AutoCompactManager::get_all_sessions() const {
    std::lock_guard lock(sessions_->mu);
    std::vector<SessionContext> out;
    out.reserve(sessions_->map.size());
    for (const auto& [id, ctx] : sessions_->map) out.push_back(ctx);
    return out;
}

// Gathers its values under separate locks, so they can stem from slightly different moments. The
// config and monitor helpers lock for themselves and must not be called with their own mutex held,
// as `std::mutex` is not recursive.
AutoCompactStatus AutoCompactManager::get_status() const {
    AutoCompactStatus s;
    const auto config = get_auto_compact_config_body();
    s.enabled = config.enabled;
    s.max_context_tokens = config.max_context_tokens;
    s.compaction_threshold = config.compaction_threshold;
    s.is_monitoring = is_monitoring();
    {
        std::lock_guard lock(sessions_->mu);
        s.sessions_count = sessions_->map.size();
    }
    {
        std::lock_guard lock(sessions_->mu);
        // Sums only the sessions registered now, so the total drops when one is unregistered or
        // registered anew.
        for (const auto& [id, ctx] : sessions_->map) s.total_compactions += ctx.compaction_count;
    }
    return s;
}

// Reports the flag, not the loop: after a stop it is false at once, although one last scheduled
// pass may still be waiting to notice.
bool AutoCompactManager::is_monitoring() const {
    std::lock_guard lock(monitoring_->mu);
    return monitoring_->value;
}

}  // namespace varnel::commands::auto_compact
