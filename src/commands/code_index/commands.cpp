// The code-index commands of the pages: prompt enhancement, the settings file, the availability
// test, where the server file lies, exporting it, and indexing a project in the background.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "commands/code_index/client.hpp"
#include "commands/code_index/config.hpp"
#include "commands/code_index/enhance.hpp"
#include "commands/code_index/sidecar.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::code_index {

static constexpr std::string_view kLogTarget = "varnel::commands::code_index::commands";

namespace {

namespace files = support::files;

// Where a background pre-index stands; sent as the event `zorvik-preindex-progress`.
struct PreindexProgress {
    // The path as the page sent it, so that the page can match an event to its project.
    std::string projectPath;
    std::string status;  // "indexing", "completed" or "failed"
    // Both counts are 0 until the server reports progress, and in a failure before the search.
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // Set only together with "failed".
    std::optional<std::string> error;
};
VARNEL_RECORD(PreindexProgress, projectPath, status, done, total, error)

constexpr std::string_view kPreindexEvent = "zorvik-preindex-progress";

std::string path_text(const fs::path& p) {
    // A POSIX path may hold bytes that are not UTF-8, which JSON text cannot carry.
    return files::lossy_utf8(p.string());
}

ojson cmd_enhance_prompt_with_context(shell::Call& call) {
    EnhanceRequest req;
    req.prompt = call.arg<std::string>("prompt");
    req.projectPath = call.arg<std::string>("projectPath");
    req.sessionId = call.opt<std::string>("sessionId");
    req.projectId = call.opt<std::string>("projectId");
    // When the page leaves these out, the context limit is 3000 and several rounds are allowed.
    req.maxContextLength = call.opt<std::uint64_t>("maxContextLength").value_or(3000);
    req.enableMultiRound = call.opt<bool>("enableMultiRound").value_or(true);
    return support::json::write(enhance_prompt_with_context(req));
}

// Does a full start and handshake, so it also writes out the server file if needed. A failure is
// logged and answered with false, not passed to the page as an error.
ojson cmd_test_zorvik_availability(shell::Call&) {
    LOG_INFO("Testing zorvik availability...");
    std::unique_ptr<ZorvikClient> client;
    try {
        client = ZorvikClient::start();
    } catch (const std::exception& e) {
        LOG_ERROR("Zorvik not available: {}", e.what());
        return false;
    }
    try {
        client->initialize();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize zorvik: {}", e.what());
        // The server is running by now and has to be ended on this path too.
        client->shutdown();
        return false;
    }
    client->shutdown();
    LOG_INFO("Zorvik is available");
    return true;
}

ojson cmd_load_zorvik_config(shell::Call&) {
    return support::json::write(load_zorvik_config());
}

ojson cmd_save_zorvik_config(shell::Call& call) {
    ZorvikConfigData data;
    data.baseUrl = call.arg<std::string>("baseUrl");
    data.token = call.arg<std::string>("token");
    // A number the page leaves out stays empty, and save_zorvik_config() then writes no line for
    // it.
    data.batchSize = call.opt<std::uint32_t>("batchSize");
    data.maxLinesPerBlob = call.opt<std::uint32_t>("maxLinesPerBlob");
    save_zorvik_config(data);
    return nullptr;
}

// Only looks; it does not extract the file. The answer is null until a start has put it there.
ojson cmd_get_extracted_sidecar_path(shell::Call&) {
    const fs::path path = sidecar_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return nullptr;
    return path_text(path);
}

// Settles the target in steps: expand `~`, choose between folder and file, create the parent
// folder, and refuse to overwrite a foreign file. Only then is anything written to the target.
// Returns the path of the file itself, which may differ from the one passed in.
ojson cmd_export_zorvik_sidecar(shell::Call& call) {
    const std::string target_text = call.arg<std::string>("targetPath");
    LOG_INFO("Exporting zorvik sidecar to: {}", target_text);
    // Called only for targets that begin with `~`, so a missing home folder does not get in the
    // way of other paths.
    auto home = [] {
        try {
            return files::home_dir();
        } catch (const varnel::Error&) {
            throw varnel::Error("Cannot find home directory");
        }
    };
    // `~/tools` becomes the home folder plus `tools`. The two leading characters are cut off
    // because joining a path that starts with `/` would replace the home folder. A form such as
    // `~name/x` is taken literally.
    fs::path target;
    if (target_text == "~")
        target = home();
    else if (target_text.rfind("~/", 0) == 0)
        target = home() / target_text.substr(2);
    else
        target = target_text;
    LOG_INFO("Expanded path: {}", target.string());

    std::error_code ec;
    // A target counts as a folder if it is one already or if its last part has no extension. So
    // `out/tools` gets the server's file name appended, `out/server.js` is used as it is, and an
    // existing folder `v1.2` is still a folder.
    const bool is_dir = fs::is_directory(target, ec) || target.filename().extension().empty();
    LOG_INFO("Is directory: {}", is_dir ? "true" : "false");
    fs::path file = target;
    if (is_dir) {
        file = target / kSidecarFileName;
        LOG_INFO("Using filename: {}", file.string());
    }
    // A bare file name has no parent, and there is nothing to create.
    if (file.has_parent_path()) {
        try {
            files::create_dirs(file.parent_path());
        } catch (const varnel::Error& e) {
            throw varnel::Error(std::string("Failed to create directory: ") + e.what());
        }
    }
    // Only an earlier export of the server is replaced; any other file stays as it is.
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !looks_like_sidecar(file))
        throw varnel::Error("Refusing to replace " + path_text(file) +
                            ": it is not an earlier export of the code-index server");
    try {
        write_embedded_sidecar(file);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to export sidecar: ") + e.what());
    }
    struct stat st {};
    // Confirms that the written file can be reached before its mode is changed.
    if (::stat(file.c_str(), &st) != 0) throw varnel::Error("Failed to get file metadata: " + files::os_error(errno));
    try {
        set_executable_mode(file);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to set permissions: ") + e.what());
    }
    LOG_INFO("✅ Sidecar exported successfully to: {}", file.string());
    return path_text(file);
}

// Events only inform the page. A failed one is logged and dropped, because this is also called
// from the progress callback in the middle of a request, where it must not disturb the indexing.
void emit_progress(shell::App& app, const PreindexProgress& p) {
    try {
        app.emit(kPreindexEvent, support::json::write(p));
    } catch (const std::exception& e) {
        LOG_WARN("Failed to emit {}: {}", kPreindexEvent, e.what());
    }
}

// The page first gets "indexing" with zero counts, then one event for each progress report, and at
// the end a single "completed" or "failed".
void preindex_project_task(shell::App& app, const std::string& path) {
    LOG_INFO("🔄 Pre-indexing project: {}", path);
    emit_progress(app, {path, "indexing", 0, 0, std::nullopt});
    std::unique_ptr<ZorvikClient> client;
    std::string error;
    try {
        client = ZorvikClient::start();
        try {
            client->initialize();
        } catch (...) {
            // Ends the server that did start, then hands the error to the outer catch, so that a
            // failed start and a failed handshake are reported in one place.
            client->shutdown();
            throw;
        }
    } catch (const std::exception& e) {
        LOG_WARN("⚠️ Background pre-indexing failed for {}: {}", path, e.what());
        emit_progress(app, {path, "failed", 0, 0, std::string(e.what())});
        return;
    }
    std::uint64_t done = 0, total = 0;
    try {
        // The query is only a means of getting the server to go through the project; the text it
        // finds is discarded.
        client->search_context(path, "preindex initialization", [&](std::uint64_t d, std::uint64_t t) {
            // Kept for the closing event: if the search fails after a report of 40 out of 120,
            // "failed" carries those same numbers.
            done = d;
            total = t;
            emit_progress(app, {path, "indexing", d, t, std::nullopt});
        });
    } catch (const std::exception& e) {
        // The answer itself does not matter; only whether the server got through the project.
        error = e.what();
        LOG_WARN("Pre-index search of {} failed: {}", path, error);
    }
    // Reached after success and failure alike, and before the closing event, so the server is gone
    // by the time the page hears of the end.
    client->shutdown();
    LOG_INFO("✅ Background pre-indexing completed for: {}", path);
    if (error.empty())
        emit_progress(app, {path, "completed", done, total, std::nullopt});
    else
        emit_progress(app, {path, "failed", done, total, error});
}

// Returns null at once; how the indexing went is told only through events.
ojson cmd_preindex_project(shell::Call& call) {
    const std::string path = call.arg<std::string>("projectPath");
    LOG_INFO("Starting background pre-indexing for project: {}", path);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        shell::App& app = call.app();
        // The path is copied because this function returns before the task is done. The app is
        // held by reference and has to outlive the task.
        app.spawn([&app, path] { preindex_project_task(app, path); });
    } else {
        LOG_WARN("Project path does not exist, skipping pre-index: {}", path);
        // The page shows the pre-index as running until it hears how it ended.
        emit_progress(call.app(), {path, "failed", 0, 0, std::string("Project path does not exist: ") + path});
    }
    return nullptr;
}

// An object at namespace scope: its constructor enters the commands, so no other code has to call
// into this one. The strings are the names the pages use.
const shell::Register kRegister{{
    {"enhance_prompt_with_context", cmd_enhance_prompt_with_context},
    {"test_zorvik_availability", cmd_test_zorvik_availability},
    {"save_zorvik_config", cmd_save_zorvik_config},
    {"load_zorvik_config", cmd_load_zorvik_config},
    {"preindex_project", cmd_preindex_project},
    {"export_zorvik_sidecar", cmd_export_zorvik_sidecar},
    {"get_extracted_sidecar_path", cmd_get_extracted_sidecar_path},
}};

}  // namespace

}  // namespace varnel::commands::code_index
