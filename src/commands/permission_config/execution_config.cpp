// execution_config.json: strict reading, pretty writing, and the Claude command-line arguments
// derived from the settings.
#include <filesystem>

#include "cli_files/claude_files.hpp"
#include "commands/permission_config/execution_config.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::permission_config {

// Loading and saving log under the configuration commands' target.
static constexpr std::string_view kLogTarget = "varnel::commands::permission_config::execution_config";

namespace sj = support::json;

// The switch has no default case, so a compiler that checks enum coverage can flag a newly added
// format. The return after it serves a value outside the enumerators.
std::string output_format_cli(OutputFormat f) {
    switch (f) {
        case OutputFormat::StreamJson:
            return "stream-json";
        case OutputFormat::Json:
            return "json";
        case OutputFormat::Text:
            return "text";
    }
    return "stream-json";
}

// Two modes share one word, so the mode cannot be recovered from the result. build_execution_args
// asks for it only when enable_dangerous_skip is off.
std::string permission_mode_cli(PermissionMode m) {
    switch (m) {
        case PermissionMode::Interactive:
        case PermissionMode::ReadOnly:
            return "default";  // read-only comes from the tool lists
        case PermissionMode::AcceptEdits:
            return "acceptEdits";
        case PermissionMode::Plan:
            return "plan";
    }
    return "default";
}

// The limits and disallowed_tools are not set here and so stay empty. load_claude_execution_config
// falls back to this value whenever it cannot use the file.
ClaudeExecutionConfig default_execution_config() {
    ClaudeExecutionConfig c;
    c.output_format = OutputFormat::StreamJson;
    c.verbose = true;
    c.permissions.allowed_tools = {"Read", "Write", "Edit", "Bash"};
    c.permissions.permission_mode = PermissionMode::Interactive;
    c.permissions.auto_approve_edits = false;
    // While this is on, build_execution_args returns before it reaches the tool lists and the
    // mode, so those settings take effect only once it is turned off.
    c.permissions.enable_dangerous_skip = true;
    c.disable_rewind_git_operations = false;
    return c;
}

ClaudePermissionConfig read_permission_config(const json& value) {
    return sj::read<ClaudePermissionConfig>(value);
}

// Members are read one after another and the first missing or unreadable one throws, so the caller
// gets a complete configuration or none.
ClaudeExecutionConfig read_execution_config(const json& v) {
    if (!v.is_object()) sj::fail_type(sj::describe_unexpected(v), "struct ClaudeExecutionConfig");
    auto required = [&](const char* name) -> const json& {
        auto it = v.find(name);
        if (it == v.end()) throw sj::ReadError(std::string("missing field `") + name + "`");
        return *it;
    };
    // Absence means no limit, which differs from zero: a stored 0 is a set value and would still
    // be passed on as "--timeout 0".
    auto limit = [&](const char* name) -> std::optional<std::uint32_t> {
        auto it = v.find(name);
        if (it == v.end()) return std::nullopt;
        return sj::read<std::optional<std::uint32_t>>(*it);
    };
    ClaudeExecutionConfig c;
    c.output_format = sj::read<OutputFormat>(required("output_format"));
    c.timeout_seconds = limit("timeout_seconds");
    c.max_tokens = limit("max_tokens");
    c.max_thinking_tokens = limit("max_thinking_tokens");
    c.verbose = sj::read<bool>(required("verbose"));
    c.permissions = read_permission_config(required("permissions"));
    // When the member is absent, the false from the struct's initializer stands.
    if (auto it = v.find("disable_rewind_git_operations"); it != v.end())
        c.disable_rewind_git_operations = sj::read<bool>(*it);
    c.checkpoint_first_commit_max_mb = limit("checkpoint_first_commit_max_mb");
    c.checkpoint_first_commit_max_files = limit("checkpoint_first_commit_max_files");
    return c;
}

// The parser yields an ordered document; converting it to json suits the reader, which looks
// members up by name, so their order in the file does not matter.
ClaudeExecutionConfig parse_execution_config(std::string_view text) {
    return read_execution_config(json(sj::parse_ordered(text, true)));
}

// The members come from the VARNEL_RECORD list, while reading is written out by hand: a new field
// needs an entry there and a line in read_execution_config to survive a save and reload.
std::string serialize_execution_config(const ClaudeExecutionConfig& config) {
    return sj::pretty(sj::write(config));
}

namespace {

// Load and save call this outside their own try blocks, so its message reaches their callers
// without a second prefix.
std::filesystem::path claude_dir_or_fail() {
    try {
        return cli_files::get_claude_dir();
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to get Claude directory: ") + e.what());
    }
}

}  // namespace

ClaudeExecutionConfig load_claude_execution_config() {
    const auto file = claude_dir_or_fail() / "execution_config.json";
    std::error_code ec;
    // With the error_code overload a failed check returns false instead of throwing, so it counts
    // as a missing file.
    if (!std::filesystem::exists(file, ec)) {
        LOG_INFO("No execution config file found, using default");
        return default_execution_config();
    }
    std::string text;
    try {
        text = support::files::read_file(file);
        // Caught just below, so invalid UTF-8 ends as a warning and the defaults, like a failed
        // read.
        if (!support::files::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    } catch (const std::exception& e) {
        LOG_WARN("Failed to read execution config: {}", e.what());
        return default_execution_config();
    }
    try {
        auto config = parse_execution_config(text);
        LOG_INFO("Loaded Claude execution config");
        return config;
    } catch (const std::exception& e) {
        LOG_WARN("Failed to parse execution config: {}", e.what());
        // Nothing is merged: one bad member discards the valid ones too.
        return default_execution_config();
    }
}

void save_claude_execution_config(const ClaudeExecutionConfig& config) {
    const auto file = claude_dir_or_fail() / "execution_config.json";
    std::string text;
    try {
        // The whole text is built before the file is touched, so a serialization failure leaves
        // the old file as it was.
        text = serialize_execution_config(config);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to serialize config: ") + e.what());
    }
    try {
        support::files::atomic_write(file, text);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to write config file: ") + e.what());
    }
    LOG_INFO("Updated Claude execution config");
}

// With the default settings and model "m" the result is --model m --output-format stream-json
// --verbose --dangerously-skip-permissions.
std::vector<std::string> build_execution_args(const std::string& model, const ClaudeExecutionConfig& config) {
    std::vector<std::string> args = {"--model", model, "--output-format", output_format_cli(config.output_format)};
    if (config.verbose) args.emplace_back("--verbose");
    if (config.timeout_seconds) args.insert(args.end(), {"--timeout", std::to_string(*config.timeout_seconds)});
    if (config.max_tokens) args.insert(args.end(), {"--max-tokens", std::to_string(*config.max_tokens)});
    if (config.max_thinking_tokens)
        args.insert(args.end(), {"--max-thinking-tokens", std::to_string(*config.max_thinking_tokens)});
    const auto& p = config.permissions;
    if (p.enable_dangerous_skip) {
        args.emplace_back("--dangerously-skip-permissions");
        return args;
    }
    // Joins with commas and no spaces into a single argument: {"Read", "Edit"} becomes
    // "Read,Edit".
    auto join = [](const std::vector<std::string>& names) {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
        return out;
    };
    // An empty list drops its flag altogether rather than passing an empty value.
    if (!p.allowed_tools.empty()) args.insert(args.end(), {"--allowedTools", join(p.allowed_tools)});
    if (!p.disallowed_tools.empty()) args.insert(args.end(), {"--disallowedTools", join(p.disallowed_tools)});
    args.insert(args.end(), {"--permission-mode", permission_mode_cli(p.permission_mode)});
    return args;
}

}  // namespace varnel::commands::permission_config
