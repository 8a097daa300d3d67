#include "main/setup.hpp"

#include <algorithm>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/auto_compact/manager.hpp"
#include "commands/claude/cli_runner.hpp"
#include "commands/codex/session/runner.hpp"
#include "commands/gemini/session.hpp"
#include "commands/storage/agent_db.hpp"
#include "commands/translator/translator.hpp"
#include "process/registry.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::main {

static constexpr std::string_view kLogTarget = "varnel::main::setup";

namespace {

namespace fs = std::filesystem;

// Start-up work stays bounded whatever the folders hold.
constexpr std::size_t kMaxSweptFolders = 20000;

// The subfolders of `dir`, down to `depth` levels (links not followed).
void add_subfolders(const fs::path& dir, int depth, std::vector<fs::path>& out) {
    if (depth <= 0 || out.size() >= kMaxSweptFolders) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && out.size() < kMaxSweptFolders; it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        out.push_back(it->path());
        add_subfolders(it->path(), depth - 1, out);
    }
}

// The project folders Claude Code keeps settings for: the keys of `projects` in ~/.claude.json.
void add_known_projects(const fs::path& home, std::vector<fs::path>& out) {
    auto text = support::files::read_file_if_exists(home / ".claude.json");
    if (!text) return;
    json config = support::json::try_parse(*text);
    if (!config.is_object() || !config.contains("projects") || !config["projects"].is_object()) return;
    for (const auto& [key, _] : config["projects"].items()) {
        if (out.size() >= kMaxSweptFolders) return;
        fs::path p(key);
        if (!p.is_absolute()) continue;
        out.push_back(p);
        out.push_back(p / ".claude");
    }
}

}  // namespace

std::vector<fs::path> temporary_folders() {
    std::vector<fs::path> dirs;
    try {
        dirs.push_back(support::files::app_data_dir());
        auto home = support::files::home_dir();
        for (const char* d : {".claude", ".varnel", ".codex", ".gemini"}) dirs.push_back(home / d);
        // Session records: Claude's per project, Codex's by date, Gemini's per project.
        add_subfolders(home / ".claude" / "projects", 1, dirs);
        add_subfolders(home / ".codex" / "sessions", 3, dirs);
        add_subfolders(home / ".gemini" / "tmp", 2, dirs);
        add_known_projects(home, dirs);
    } catch (const std::exception&) {
    }
    // A settings file that is a link is written where it points: sweep that folder too.
    const std::size_t direct = dirs.size();
    for (std::size_t i = 0; i < direct && i < 5; ++i) {
        std::error_code ec;
        for (fs::directory_iterator it(dirs[i], ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_symlink(ec)) continue;
            auto target = fs::canonical(it->path(), ec);
            if (!ec && fs::is_regular_file(target, ec)) dirs.push_back(target.parent_path());
            ec.clear();
        }
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

std::size_t sweep_left_over_temporaries() {
    std::size_t total = 0;
    for (const auto& d : temporary_folders())
        if (auto n = support::files::remove_stale_temporaries(d)) {
            LOG_INFO("Removed {} left-over temporary files in {}", n, d.string());
            total += n;
        }
    return total;
}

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
    cli_discovery::init_shell_environment();

    // Runs and hooks of an instance that was killed outright (SIGKILL gives it no time to stop
    // them) and that outlived the signal it armed in them are stopped now.
    if (auto left = support::process::reap_orphans())
        LOG_WARN("Stopped {} processes left running by an earlier instance", left);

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
    auto manager = std::make_shared<commands::auto_compact::AutoCompactManager>();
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
    app.spawn([] { sweep_left_over_temporaries(); });

    // The `--version` answers the first Claude run will ask for, ready before a page asks: each
    // starts the CLI, which would otherwise hold up the answer to that first run.
    app.spawn([] {
        try {
            cli_discovery::prefetch_claude_probes();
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
