// Hook chains of the program's own events, the condition test and the (switched-off) pre-commit
// review.
#include "commands/enhanced_hooks/hooks.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/claude/hooks.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace varnel::commands::enhanced_hooks {

// Turns one named event into a sequence of bash runs and a JSON summary of them.
// trigger_hook_event reads the project's hook lists, keeps the entries that parse and passes them
// one after another to execute_hook, which tests the condition, runs the command with retries and
// then starts the follow-up commands. A hook that fails or throws becomes a failed result and does
// not stop the chain. The calling thread blocks for the whole chain, pauses included. The only
// state shared between calls is the retry pause.
static constexpr std::string_view kLogTarget = "varnel::commands::enhanced_hooks::hooks";

namespace proc = support::process;
using Clock = std::chrono::steady_clock;

namespace {

// Atomic because set_retry_pause may store a new value while a chain runs on another thread. It is
// loaded at each pause, so a change takes effect from the next retry on.
std::atomic<std::int64_t> g_retry_pause_ms{1000};

// What is kept of a hook's output and error text: the results go to the pages, and a hook that
// writes without end until its time limit would otherwise fill the memory.
constexpr std::size_t kMaxHookOutput = 1 << 20;
constexpr std::string_view kCutNote = "\n[output cut after 1 MiB]";

// Hook output can be any bytes, and a cut may fall in the middle of a multi-byte character, so the
// bytes are made valid UTF-8 before they go into JSON. The note is added after that, so the text
// can be slightly longer than the cap.
std::string hook_text(const std::string& bytes, bool cut) {
    std::string text = support::files::lossy_utf8(bytes);
    if (cut) text += kCutNote;
    return text;
}

// The match with these names is exact and case-sensitive; trigger_hook_event refuses any other
// name before it reads the configuration.
constexpr std::string_view kAppEvents[] = {"OnContextCompact", "OnAgentSwitch", "OnFileChange",
                                           "OnSessionStart",   "OnSessionEnd",  "OnTabSwitch"};

// Strips every leading and trailing quote of either kind, without asking that they pair up:
// `"'abc"` gives `abc`. A text made only of quotes gives an empty string, because the second loop
// stops where the first one ended.
std::string trim_quotes(std::string s) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    std::size_t a = 0, b = s.size();
    while (a < b && quote(s[a])) ++a;
    while (b > a && quote(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// A time limit in seconds; one too large to count from now means none.
std::optional<std::chrono::milliseconds> limit_of(std::uint64_t seconds) {
    // 100 years are 3,153,600,000 seconds. Anything up to that can be multiplied by 1000 without
    // overflow, so the test has to come before the conversion.
    constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
    if (seconds > kMax) return std::nullopt;
    return std::chrono::milliseconds(seconds * 1000);
}

// A follow-up command: the context's session and folder in its environment, its output collected
// and dropped, its exit status ignored, and the hook's time limit (its process group is killed).
void run_follow_up_command(const std::string& command, const HookContext& ctx, std::uint64_t timeout) {
    proc::SpawnOptions opts;
    opts.argv = {"bash", "-c", command};
    // Starts from a copy of the program's own environment, so PATH and the like stay available to
    // the command; the two assignments replace inherited values of the same names.
    auto env = proc::current_env();
    env["SESSION_ID"] = ctx.session_id;
    env["PROJECT_PATH"] = ctx.project_path;
    opts.env = std::move(env);
    try {
        proc::run_capture(opts, limit_of(timeout), {}, kMaxHookOutput);
    } catch (const std::exception&) {
        // "Failed to spawn command": dropped, as is any other outcome of a follow-up.
    }
}

}  // namespace

void set_retry_pause(std::chrono::milliseconds pause) {
    g_retry_pause_ms = pause.count();
}

bool evaluate_condition(std::string_view condition, const HookContext& context) {
    // For `event == "OnTabSwitch"` the split gives `event ` and ` "OnTabSwitch"`; after trimming,
    // and with the quotes dropped on the right, the second is compared with context.event. Quotes
    // are removed only on the right side, so the field name on the left must be bare.
    const std::string text(condition);
    if (text.find("==") == std::string::npos) return true;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find("==", start)) != std::string::npos; start = pos + 2)
        pieces.push_back(text.substr(start, pos - start));
    pieces.push_back(text.substr(start));
    // Two or more "==" give three or more pieces, so `event == a == b` never holds.
    if (pieces.size() != 2) return false;
    const std::string left = support::text::trim(pieces[0]);
    const std::string right = trim_quotes(support::text::trim(pieces[1]));
    if (left == "event") return context.event == right;
    if (left == "session_id") return context.session_id == right;
    return false;
}

std::string hook_context_text(const HookContext& context) {
    ojson o = ojson::object();
    o["event"] = context.event;
    o["session_id"] = context.session_id;
    o["project_path"] = context.project_path;
    o["data"] = ojson(context.data);  // keeps the ascending key order of the generic value
    return support::json::compact(o);
}

HookExecutionResult execute_hook(const EnhancedHook& hook, const HookContext& context) {
    const auto started = Clock::now();
    HookExecutionResult result;
    result.hook_command = hook.command;
    // A missing or disabled condition lets the hook run. An unmet one counts as a success, so the
    // chain's failed count stays untouched, and neither the command nor its follow-ups are
    // started.
    if (hook.condition && hook.condition->enabled && !evaluate_condition(hook.condition->condition, context)) {
        LOG_DEBUG("Hook condition not met, skipping execution");
        result.success = true;
        result.output = "Skipped: condition not met";
        return result;
    }
    const std::uint64_t timeout = hook.timeout.value_or(30);
    const std::uint32_t retries = hook.retry.value_or(0);

    proc::SpawnOptions opts;
    opts.argv = {"bash", "-c", hook.command};
    // Built once before the loop, so every attempt sees the same environment and the same
    // HOOK_CONTEXT text.
    auto env = proc::current_env();
    env["HOOK_CONTEXT"] = hook_context_text(context);
    env["HOOK_EVENT"] = context.event;
    env["SESSION_ID"] = context.session_id;
    env["PROJECT_PATH"] = context.project_path;
    opts.env = std::move(env);

    // The first run is attempt 0, so a retry value of 2 allows three runs in all, with the
    // warnings numbered 1/2 and 2/2. Only a run that ended with a bad status is repeated: a failed
    // start or a timeout throws out of the loop at once, without retries or on_failure commands.
    for (std::uint32_t attempt = 0;; ++attempt) {
        proc::CaptureResult run;
        try {
            run = proc::run_capture(opts, limit_of(timeout), {}, kMaxHookOutput);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to spawn hook process: ") + e.what());
        }
        // A hook past its limit has been killed with its whole process group.
        if (run.timed_out) throw varnel::Error("Hook execution timeout");
        // Counted from entry into the function, so earlier attempts and the pauses between them
        // are included: runs of 200 ms and 300 ms with one 1000 ms pause give about 1500.
        // Follow-up commands start later and are not counted.
        result.execution_time_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        if (proc::exited_ok(run.status)) {
            result.success = true;
            // A success keeps only standard output and leaves the error unset; a final failure
            // keeps only the error text and leaves the output empty. What earlier failed attempts
            // wrote is dropped.
            result.output = hook_text(run.out, run.out_cut);
            for (const auto& cmd : hook.on_success.value_or(std::vector<std::string>{}))
                run_follow_up_command(cmd, context, timeout);
            return result;
        }
        if (attempt < retries) {
            LOG_WARN("Hook failed, retrying ({}/{})", attempt + 1, retries);
            std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_pause_ms.load()));
            continue;
        }
        result.success = false;
        result.error = hook_text(run.err, run.err_cut);
        // Reached only after the last allowed attempt, so on_failure commands run once per hook
        // and not once per attempt. They run in order, each with the full time limit of its own.
        for (const auto& cmd : hook.on_failure.value_or(std::vector<std::string>{}))
            run_follow_up_command(cmd, context, timeout);
        return result;
    }
}

namespace {

// The `event` argument selects the hook list, while conditions and HOOK_EVENT use the event field
// inside `context`; a caller has to fill in both.
ojson trigger_hook_event(shell::Call& call) {
    const auto event = call.arg<std::string>("event");
    const auto context = call.arg<HookContext>("context");
    bool known = false;
    for (auto e : kAppEvents) known = known || e == event;
    if (!known) throw varnel::Error("Unknown hook event: " + event);

    const json hooks = claude::get_hooks_config_body("project", context.project_path);
    std::vector<EnhancedHook> list;
    if (hooks.is_object()) {
        auto it = hooks.find(event);
        if (it != hooks.end() && it->is_array())
            for (const auto& entry : *it) {
                // Caught per entry, so one malformed hook does not cost the rest of the list.
                // Since total_hooks is taken from the parsed list, such an entry appears in none
                // of the counts.
                try {
                    list.push_back(support::json::read<EnhancedHook>(entry));
                } catch (const support::json::ReadError&) {
                    // an unreadable entry is left out
                }
            }
    }
    const std::size_t n = list.size();
    LOG_INFO("Executing hook chain for event: {}, {} hooks", event, n);

    std::uint64_t successful = 0, failed = 0;
    ojson results = ojson::array();
    for (std::size_t i = 0; i < n; ++i) {
        LOG_DEBUG("Executing hook {}/{}: {}", i + 1, n, list[i].command);
        HookExecutionResult r;
        // A throw from execute_hook becomes an ordinary failed result with the message as its
        // error and a time of 0, and the next hook still runs. This keeps successful + failed
        // equal to total_hooks.
        try {
            r = execute_hook(list[i], context);
        } catch (const std::exception& e) {
            LOG_ERROR("Hook execution error: {}", e.what());
            r = HookExecutionResult{false, "", std::string(e.what()), 0, list[i].command};
        }
        (r.success ? successful : failed) += 1;
        results.push_back(support::json::write(r));
    }

    const std::string name = "hook-chain-complete:" + context.session_id;
    // The session id comes from the caller and may hold characters an event name cannot have; the
    // event is then left out. A failed emit is ignored as well, since the caller gets the same
    // results in the return value.
    if (shell::App::valid_event_name(name)) {
        try {
            call.app().emit(name, results);
        } catch (const std::exception&) {
        }
    }
    ojson out = ojson::object();
    out["event"] = event;
    out["total_hooks"] = n;
    out["successful"] = successful;
    out["failed"] = failed;
    // The move empties `results`, so it must stay after the emit above.
    out["results"] = std::move(results);
    // Constant: failed hooks show up in the counts and results but never ask the caller to stop.
    out["should_continue"] = true;
    return out;
}

// Evaluates the text exactly as execute_hook would, but starts no process and does not look at an
// `enabled` flag.
ojson test_hook_condition(shell::Call& call) {
    const auto condition = call.arg<std::string>("condition");
    const auto context = call.arg<HookContext>("context");
    return evaluate_condition(condition, context);
}

struct PreCommitCodeReviewConfig {
    bool enabled = false;
    double quality_threshold = 0;
    bool block_critical_issues = false;
    bool block_major_issues = false;
    std::string review_scope;
    std::vector<std::string> exclude_patterns;
    std::uint64_t max_files_to_review = 0;
    bool show_suggestions = false;
};
VARNEL_RECORD(PreCommitCodeReviewConfig, enabled, quality_threshold, block_critical_issues, block_major_issues,
              review_scope, exclude_patterns, max_files_to_review, show_suggestions)

ojson execute_pre_commit_review(shell::Call& call) {
    (void)call.arg<std::string>("projectPath");
    (void)call.opt<PreCommitCodeReviewConfig>("config");
    // The answer is the same for every project and configuration: a single `Allow` key holding a
    // message and an empty suggestion list.
    ojson allow = ojson::object();
    allow["message"] = "代码审查功能已禁用 (Agent functionality removed)";
    allow["suggestions"] = ojson::array();
    ojson out = ojson::object();
    out["Allow"] = std::move(allow);
    return out;
}

}  // namespace

static const shell::Register kRegister{{
    {"trigger_hook_event", trigger_hook_event},
    {"test_hook_condition", test_hook_condition},
    {"execute_pre_commit_review", execute_pre_commit_review},
}};

}  // namespace varnel::commands::enhanced_hooks
