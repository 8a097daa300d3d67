#include "main/setup.hpp"

#include "claude_binary/claude_binary.hpp"
#include "commands/claude/cli_runner.hpp"
#include "commands/codex/session/runner.hpp"
#include "commands/context_manager/manager.hpp"
#include "commands/gemini/session.hpp"
#include "commands/storage/agent_db.hpp"
#include "commands/translator/translator.hpp"
#include "process/registry.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::main {

static constexpr std::string_view kLogTarget = "varnel::main::setup";

shell::WindowOptions main_window_options() {
    shell::WindowOptions o;
    o.label = "main";
    o.url = "/";
    o.title = kProductName;
    o.width = 1200;
    o.height = 800;
    o.min_width = 800;
    o.min_height = 600;
    o.visible = false;
    o.focus = true;
    o.resizable = true;
    o.decorations = true;
    return o;
}

void setup_app(shell::App& app) {
    // 1. PATH first, before any child process is started.
    claude_binary::init_shell_environment();

    // 2. The database; its failure ends start-up.
    std::shared_ptr<commands::storage::AgentDb> db;
    try {
        db = commands::storage::open_agent_db();
    } catch (const commands::storage::DataDirError&) {
        throw;
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to initialize database: ") + e.what());
    }

    // 3. Shared state, in the order the handlers expect to find it.
    app.manage(db);
    app.manage(std::make_shared<process::ProcessRegistryState>());
    app.manage(std::make_shared<commands::claude::ClaudeProcessState>());
    app.manage(std::make_shared<commands::codex::CodexProcessState>());
    app.manage(std::make_shared<commands::gemini::GeminiProcessState>());

    // 4. The auto-compact manager, with its monitor started from a task.
    auto manager = std::make_shared<commands::context_manager::AutoCompactManager>();
    app.spawn([&app, manager] {
        try {
            manager->start_monitoring(app);
        } catch (const std::exception& e) {
            LOG_ERROR("Failed to start auto-compact monitoring: {}", e.what());
        }
    });
    app.manage(manager);

    // 5. The translator, from its saved settings, without holding up the start.
    app.spawn([] { commands::translator::translation_startup_task(); });

    // Temporary files of writes that were killed midway (they may hold keys) are removed from
    // the folders of the files we write; every write also clears those of its own file.
    app.spawn([] {
        std::vector<std::filesystem::path> dirs;
        try {
            dirs.push_back(support::files::app_data_dir());
            auto home = support::files::home_dir();
            for (const char* d : {".claude", ".varnel", ".codex", ".gemini"}) dirs.push_back(home / d);
        } catch (const std::exception&) {
        }
        for (const auto& d : dirs)
            if (auto n = support::files::remove_stale_temporaries(d))
                LOG_INFO("Removed {} left-over temporary files in {}", n, d.string());
    });

    // The `--version` answers the first Claude run will ask for, ready before a page asks: each
    // starts the CLI, which would otherwise hold up the answer to that first run.
    app.spawn([] {
        try {
            claude_binary::prefetch_claude_probes();
        } catch (const std::exception& e) {
            LOG_DEBUG("Claude CLI probes ahead of the first run failed: {}", e.what());
        }
    });

    // 6. Show and focus the main window a moment after start-up, whatever the page did.
    if (app.windows().exists("main")) {
        app.run_after(std::chrono::milliseconds(g_show_main_window_delay_ms), [&app] {
            try {
                app.windows().show("main");
            } catch (const std::exception& e) {
                LOG_ERROR("Fallback: Failed to show main window: {}", e.what());
            }
            try {
                app.windows().focus("main");
            } catch (const std::exception& e) {
                LOG_ERROR("Fallback: Failed to focus main window: {}", e.what());
            }
            LOG_INFO("Fallback window show mechanism executed");
        });
    }
}

void on_main_window_event(shell::App& app, const std::string& label) {
    constexpr std::string_view target = "varnel::commands::window";
    if (label != "main") return;
    VARNEL_LOG_AT(log::Level::Info, target, "[Window] Main window closing, closing all session windows");
    std::vector<std::string> sessions;
    for (const auto& l : app.windows().labels())
        if (l.rfind(kSessionWindowPrefix, 0) == 0) sessions.push_back(l);
    for (const auto& l : sessions) {
        if (!app.windows().exists(l)) continue;
        VARNEL_LOG_AT(log::Level::Info, target, "[Window] Closing session window: {}", l);
        try {
            app.windows().close(l);
        } catch (const std::exception& e) {
            VARNEL_LOG_AT(log::Level::Error, target, "[Window] Failed to close session window {}: {}", l, e.what());
        }
    }
}

}  // namespace varnel::main
