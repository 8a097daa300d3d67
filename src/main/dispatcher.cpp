#include "main/dispatcher.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/invoke.hpp"

namespace varnel::main {

namespace {

constexpr Mode A = Mode::Async;
constexpr Mode S = Mode::Sync;

constexpr std::array kTable = std::to_array<CommandEntry>({
    {"list_projects", A}, {"get_project_sessions", A}, {"delete_session", A}, {"delete_sessions_batch", A},
    {"delete_project", A}, {"restore_project", A}, {"list_hidden_projects", A}, {"delete_project_permanently", A},
    {"get_claude_settings", A}, {"open_new_session", A}, {"get_system_prompt", A}, {"get_codex_system_prompt", A},
    {"check_claude_version", A}, {"save_system_prompt", A}, {"save_codex_system_prompt", A},
    {"save_claude_settings", A}, {"update_thinking_mode", A}, {"find_claude_md_files", A},
    {"read_claude_md_file", A}, {"save_claude_md_file", A}, {"load_session_history", A},
    {"execute_claude_code", A}, {"continue_claude_code", A}, {"resume_claude_code", A},
    {"cancel_claude_execution", A}, {"list_running_claude_sessions", A}, {"get_claude_session_output", A},
    {"list_directory_contents", A}, {"search_files", A}, {"get_hooks_config", A}, {"update_hooks_config", A},
    {"validate_hook_command", A},
    {"get_claude_execution_config", A}, {"update_claude_execution_config", A}, {"reset_claude_execution_config", A},
    {"get_claude_permission_config", A}, {"update_claude_permission_config", A}, {"get_permission_presets", A},
    {"get_available_tools", A}, {"validate_permission_config", A},
    {"set_custom_claude_path", A}, {"get_claude_path", A}, {"clear_custom_claude_path", A},
    {"enhance_prompt_with_context", A}, {"test_zorvik_availability", A}, {"save_zorvik_config", A},
    {"load_zorvik_config", A}, {"preindex_project", A}, {"export_zorvik_sidecar", A},
    {"get_extracted_sidecar_path", A},
    {"trigger_hook_event", A}, {"test_hook_condition", A}, {"execute_pre_commit_review", A},
    {"get_usage_stats", S}, {"get_usage_by_date_range", S}, {"get_session_stats", S},
    {"mcp_add", A}, {"mcp_list", A}, {"mcp_get", A}, {"mcp_remove", A}, {"mcp_add_json", A},
    {"mcp_add_from_claude_desktop", A}, {"mcp_serve", A}, {"mcp_test_connection", A},
    {"mcp_reset_project_choices", A}, {"mcp_get_server_status", A}, {"mcp_export_config", A},
    {"mcp_read_project_config", A}, {"mcp_save_project_config", A},
    {"storage_list_tables", A}, {"storage_read_table", A}, {"storage_update_row", A}, {"storage_delete_row", A},
    {"storage_insert_row", A}, {"storage_execute_sql", A}, {"storage_reset_database", A},
    {"storage_get_performance_stats", A}, {"storage_analyze_query", A},
    {"save_clipboard_image", A}, {"write_to_clipboard", A}, {"read_from_clipboard", A},
    {"get_provider_presets", S}, {"get_current_provider_config", S},
    {"switch_provider_config", A}, {"clear_provider_config", A},
    {"test_provider_connection", S}, {"add_provider_config", S}, {"update_provider_config", S},
    {"delete_provider_config", S}, {"get_provider_config", S},
    {"translate", A}, {"translate_batch", A}, {"get_translation_config", A}, {"update_translation_config", A},
    {"clear_translation_cache", A}, {"get_translation_cache_stats", A}, {"detect_text_language", A},
    {"init_translation_service_command", A}, {"init_auto_compact_manager", A},
    {"register_auto_compact_session", A}, {"update_session_context", A}, {"trigger_manual_compaction", A},
    {"get_auto_compact_config", A}, {"update_auto_compact_config", A},
    {"get_session_context_stats", S}, {"get_all_monitored_sessions", S},
    {"unregister_auto_compact_session", A}, {"stop_auto_compact_monitoring", A},
    {"start_auto_compact_monitoring", A}, {"get_auto_compact_status", A},
    {"check_and_init_git", S},
    {"record_prompt_sent", A}, {"mark_prompt_completed", A}, {"revert_to_prompt", A}, {"get_prompt_list", A},
    {"get_unified_prompt_list", A}, {"check_rewind_capabilities", A},
    {"list_plugins", A}, {"list_subagents", A}, {"list_agent_skills", A}, {"read_subagent", A}, {"read_skill", A},
    {"create_subagent", A}, {"create_skill", A}, {"open_plugins_directory", A}, {"open_agents_directory", A},
    {"open_skills_directory", A},
    {"open_directory_in_explorer", A}, {"open_file_with_default_app", A},
    {"get_git_diff_stats", A}, {"get_session_code_changes", A},
    {"execute_codex", A}, {"resume_codex", A}, {"resume_last_codex", A}, {"cancel_codex", A},
    {"list_codex_sessions", A}, {"delete_codex_session", A}, {"load_codex_session_history", A},
    {"get_codex_prompt_list", A}, {"check_codex_rewind_capabilities", A},
    {"check_codex_availability", A}, {"get_codex_mode_config", A}, {"set_codex_mode_config", A},
    {"record_codex_prompt_sent", A}, {"record_codex_prompt_completed", A}, {"revert_codex_to_prompt", A},
    {"set_custom_codex_path", A}, {"get_codex_path", A}, {"clear_custom_codex_path", A},
    {"validate_codex_path_cmd", A}, {"get_codex_provider_presets", A}, {"get_current_codex_config", A},
    {"switch_codex_provider", A}, {"add_codex_provider_config", A}, {"update_codex_provider_config", A},
    {"delete_codex_provider_config", A}, {"clear_codex_provider_config", A},
    {"test_codex_provider_connection", A}, {"sync_api_key_to_codex_auth", A}, {"convert_session", A},
    {"convert_claude_to_codex", A}, {"convert_codex_to_claude", A},
    {"get_codex_relay_base_url", A}, {"set_codex_relay_base_url", A},
    {"create_session_window", A}, {"close_session_window", A}, {"list_session_windows", A},
    {"focus_session_window", A},
    {"emit_to_window", A}, {"broadcast_to_session_windows", A},
    {"execute_gemini", A}, {"cancel_gemini", A}, {"check_gemini_installed", A}, {"get_gemini_config", A},
    {"update_gemini_config", A}, {"get_gemini_models", A}, {"get_gemini_session_logs", A},
    {"list_gemini_sessions", A}, {"get_gemini_session_detail", A}, {"delete_gemini_session", A},
    {"get_gemini_system_prompt", A}, {"save_gemini_system_prompt", A},
    {"get_gemini_prompt_list", A}, {"check_gemini_rewind_capabilities", A}, {"record_gemini_prompt_sent", A},
    {"record_gemini_prompt_completed", A}, {"revert_gemini_to_prompt", A},
    {"get_gemini_provider_presets", A}, {"get_current_gemini_provider_config", A}, {"switch_gemini_provider", A},
    {"add_gemini_provider_config", A}, {"update_gemini_provider_config", A},
    {"delete_gemini_provider_config", A}, {"clear_gemini_provider_config", A},
    {"test_gemini_provider_connection", A}, {"set_custom_gemini_path", A}, {"get_gemini_path", A},
    {"clear_custom_gemini_path", A}, {"validate_gemini_path_cmd", A},
});

// The table browser's commands share one connection under one lock: they run one at a time, and
// the ones waiting for it wait in their queue, not on a worker thread each, so a slow statement
// never takes the threads every other command needs.
constexpr std::string_view kDatabaseKind = "storage_";

class SerialQueue {
public:
    void push(shell::App& app, std::function<void()> task) {
        {
            std::lock_guard lock(mu_);
            waiting_.push_back(std::move(task));
            if (running_) return;
            running_ = true;
        }
        run_next(app);
    }

private:
    void run_next(shell::App& app) {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            if (waiting_.empty()) {
                running_ = false;
                std::deque<std::function<void()>>().swap(waiting_);
                return;
            }
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
        app.spawn([this, &app, t = std::move(task)] {
            struct Next {
                SerialQueue* q;
                shell::App& app;
                ~Next() { q->run_next(app); }
            } next{this, app};
            t();
        });
    }

    std::mutex mu_;
    std::deque<std::function<void()>> waiting_;
    bool running_ = false;
};

// Never destroyed: a task may still finish while the program ends.
SerialQueue& database_queue() {
    static auto* q = new SerialQueue;
    return *q;
}

// Calls whose body or answer reaches this size give their memory back to the system when they end.
constexpr std::size_t kLargeBody = 1 << 20;

// Carries exactly one answer, whichever holder sends first.
class Responder {
public:
    Responder(std::function<void(bool, std::string)> f, std::function<void(shell::AnswerText)> text)
        : f_(std::move(f)), text_(std::move(text)) {}
    void send(bool ok, std::string body) {
        if (sent_.exchange(true)) return;
        if (body.size() >= kLargeBody) large_ = true;
        f_(ok, std::move(body));
    }
    // A successful answer in pieces: handed over as it is where the caller takes pieces.
    void send_text(shell::AnswerText text) {
        if (!text_) return send(true, std::move(text).join());
        if (sent_.exchange(true)) return;
        if (text.size() >= kLargeBody) large_ = true;
        text_(std::move(text));
    }
    // Whether the answer sent was large.
    bool large() const { return large_; }
    void ok(const ojson& result) { send(true, support::json::compact(result)); }
    void fail(std::string_view message) { send(false, support::json::compact(ojson(std::string(message)))); }

private:
    std::function<void(bool, std::string)> f_;
    std::function<void(shell::AnswerText)> text_;
    std::atomic<bool> sent_{false};
    std::atomic<bool> large_{false};
};

void run_frame(const shell::Handler& handler, const shell::TextHandler* text, shell::Call& call,
               Responder& responder) {
    try {
        if (text) responder.send_text((*text)(call));
        else responder.ok(handler(call));
    } catch (const std::exception& e) {
        responder.fail(e.what());
    } catch (...) {
        responder.fail("command " + call.name() + " failed");
    }
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

bool dispatch_command(shell::App& app, Invocation inv) {
    const CommandEntry* entry = nullptr;
    for (const auto& e : kTable) {
        if (e.name.size() == inv.name.size() && e.name == inv.name) {
            entry = &e;
            break;
        }
    }
    if (!entry) return false;
    const shell::Handler* handler = shell::find_handler(inv.name);
    if (!handler) return false;
    const shell::TextHandler* text = shell::find_text_handler(inv.name);

    auto responder = std::make_shared<Responder>(std::move(inv.respond), std::move(inv.respond_text));
    auto work = [&app, handler, text, responder, name = std::move(inv.name), label = std::move(inv.window_label),
                 body = std::move(inv.body), bytes = inv.bytes_payload]() mutable {
        const bool large = body.size() >= kLargeBody;
        {
            support::json::CallArgs args;
            if (bytes) args.value = json();
            else if (body.empty()) args.value = json::object();
            else {
                try {
                    args = support::json::parse_call_args(body);
                } catch (const support::json::ReadError& e) {
                    return responder->fail(std::string("invalid JSON body: ") + e.what());
                }
            }
            std::string().swap(body);
            shell::Call call(std::move(name), app, std::move(label), std::move(args.value), bytes,
                             std::move(args.duplicates));
            run_frame(*handler, text, call, *responder);
        }
        // A large call or answer leaves large free blocks behind in the allocator: hand them back.
        if (large || responder->large()) ::malloc_trim(0);
    };
    if (entry->mode == Mode::Sync) app.post_ordered(std::move(work));
    else if (entry->name.starts_with(kDatabaseKind)) database_queue().push(app, std::move(work));
    else app.spawn_kind(entry->name, std::move(work));
    return true;
}

}  // namespace varnel::main
