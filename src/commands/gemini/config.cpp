/*
 * Loads and saves the application's settings, serves a fixed model list, and reads and replaces
 * the CLI's global system prompt. Paths start from one home lookup, so a missing home directory
 * gives the same error everywhere. Loading goes from bytes through a UTF-8 check to the parser;
 * saving builds the full text first and takes the lock only for the write. The system prompt does
 * not use that lock. The command handlers near the end are thin wrappers that a table registers at
 * start-up.
 */
#include "commands/gemini/config.hpp"

#include <mutex>

#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/log.hpp"

namespace varnel::commands::gemini {

static constexpr std::string_view kLogTarget = "varnel::commands::gemini::config";

namespace fs = std::filesystem;
namespace sj = support::json;
using support::files::os_error;

namespace {

// An exception from the lookup and an empty path end in the same error: the catch swallows the
// first, and both fall through to the throw.
fs::path home_or_fail() {
    try {
        auto h = support::files::home_dir();
        if (!h.empty()) return h;
    } catch (const std::exception&) {
    }
    throw varnel::Error("Failed to get home directory");
}

// Serialises writers of gemini.json; a reader sees the old or the new file, never a mix.
std::mutex g_config_write;

}  // namespace

// Accepts an object with named keys or an array with the six values in the order of `kKeys`. In an
// object, an absent key leaves the field's default and an unknown key is ignored. A value of the
// wrong type is left to the field's reader to refuse.
GeminiConfig read_gemini_config(const ojson& v) {
    GeminiConfig c;
    auto take = [&](const char* key, const ojson* value) {
        // Null here means the key is absent. A key present with JSON null is a value and goes to
        // the field's reader.
        if (!value) return;
        std::string k = key;
        if (k == "authMethod")
            c.authMethod = sj::read<GeminiAuthMethod>(*value);
        else if (k == "defaultModel")
            c.defaultModel = sj::read<std::string>(*value);
        else if (k == "approvalMode")
            c.approvalMode = sj::read<std::string>(*value);
        else if (k == "apiKey")
            c.apiKey = sj::read<std::optional<std::string>>(*value);
        else if (k == "googleCloudProject")
            c.googleCloudProject = sj::read<std::optional<std::string>>(*value);
        else if (k == "env")
            c.env = sj::read<std::map<std::string, std::string>>(*value);
    };
    // The order is part of the array form: element 0 is `authMethod`, element 5 is `env`.
    // Reordering would assign values to the wrong fields.
    static constexpr const char* kKeys[] = {"authMethod", "defaultModel",       "approvalMode",
                                            "apiKey",     "googleCloudProject", "env"};
    if (v.is_object()) {
        for (const char* k : kKeys) {
            auto it = v.find(k);
            take(k, it == v.end() ? nullptr : &*it);
        }
        return c;
    }
    if (v.is_array()) {
        // The array form has no defaults: five or seven elements are refused, while an object may
        // leave keys out.
        if (v.size() != 6)
            throw sj::ReadError("invalid length " + std::to_string(v.size()) +
                                ", expected struct GeminiConfig with 6 elements");
        for (std::size_t i = 0; i < 6; ++i) take(kKeys[i], &v[i]);
        return c;
    }
    // Reached by a text, a number, a boolean or null.
    sj::fail_type(sj::describe_unexpected(v), "struct GeminiConfig");
}

// Gives the settings as a command answer, with all six keys present whatever their values. A new
// field has to be added here, in `read_gemini_config` and in `gemini_config_file_text`; forgetting
// the last would lose it on saving.
ojson to_json(const GeminiConfig& c) {
    ojson o = ojson::object();
    o["authMethod"] = sj::write(c.authMethod);
    o["defaultModel"] = c.defaultModel;
    o["approvalMode"] = c.approvalMode;
    o["apiKey"] = sj::write(c.apiKey);
    o["googleCloudProject"] = sj::write(c.googleCloudProject);
    // Starting from an object makes an empty map come out as `{}`, not null.
    ojson env = ojson::object();
    for (const auto& [k, val] : c.env) env[k] = val;
    o["env"] = std::move(env);
    return o;
}

std::string gemini_config_file_text(const GeminiConfig& c) {
    // The opening brace is written by hand because the writer starts one level inside the object.
    // `finish` has to come after the last member.
    std::string out = "{";
    sj::FieldWriter w(out, /*pretty=*/true, /*level=*/1);
    w.member("authMethod", sj::write(c.authMethod));
    w.member("defaultModel", c.defaultModel);
    w.member("approvalMode", c.approvalMode);
    w.member("apiKey", sj::write(c.apiKey));
    w.member("googleCloudProject", sj::write(c.googleCloudProject));
    sj::write_env_field_pretty(w, c.env);
    w.finish();
    return out;
}

fs::path gemini_dir() {
    return home_or_fail() / ".gemini";
}

fs::path gemini_config_path() {
    return home_or_fail() / ".varnel" / "gemini.json";
}

GeminiConfig load_gemini_config() {
    const fs::path path = gemini_config_path();
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a link whose target is gone counts as present.
    // Reading it then fails with an error instead of quietly giving defaults.
    if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) return GeminiConfig{};
    std::string text;
    try {
        text = support::files::read_file(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read Gemini config: ") + e.what());
    }
    // Checked ahead of parsing, so bad bytes are reported as a read failure and not as a JSON one.
    if (!support::files::is_valid_utf8(text))
        throw varnel::Error("Failed to read Gemini config: stream did not contain valid UTF-8");
    try {
        // A key given twice is a parse failure; neither value is picked.
        return sj::read_text<GeminiConfig>(text, /*reject_duplicates=*/true);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to parse Gemini config: ") + e.what());
    }
}

void save_gemini_config(const GeminiConfig& config) {
    const fs::path path = gemini_config_path();
    try {
        support::files::create_dirs(path.parent_path());
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to create config directory: ") + e.what());
    }
    const std::string text = gemini_config_file_text(config);
    // The text is finished before the lock is taken, so writers wait only for the file itself. Of
    // two concurrent saves the later write stands whole; they are not merged.
    std::lock_guard lock(g_config_write);
    try {
        support::files::atomic_write(path, text, /*secret=*/true);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write Gemini config: ") + e.what());
    }
}

// A fixed list in display-ready form; the reference stays valid for the rest of the run.
const std::vector<GeminiModelInfo>& gemini_models() {
    static const std::vector<GeminiModelInfo> models{
        {"gemini-3-pro-preview", "Gemini 3 Pro (Preview)", "Latest experimental Gemini 3 model", 1000000, true},
        {"gemini-2.5-pro", "Gemini 2.5 Pro", "Most capable stable model with 1M context", 1000000, false},
        {"gemini-2.5-flash", "Gemini 2.5 Flash", "Fast and efficient", 1000000, false},
        {"gemini-2.0-flash-exp", "Gemini 2.0 Flash (Experimental)", "Experimental flash model", 1000000, false},
    };
    return models;
}

namespace {

ojson get_gemini_config(shell::Call&) {
    return to_json(load_gemini_config());
}

// The argument replaces the stored settings whole. Nothing is merged from the existing file, so a
// caller changing one value has to send the others along.
ojson update_gemini_config(shell::Call& call) {
    save_gemini_config(call.arg<GeminiConfig>("config"));
    return nullptr;
}

ojson get_gemini_models(shell::Call&) {
    return sj::write(gemini_models());
}

// A missing file is no error: it logs a warning and answers with an empty text.
ojson get_gemini_system_prompt(shell::Call&) {
    LOG_INFO("Reading GEMINI.md system prompt");
    const fs::path file = gemini_dir() / "GEMINI.md";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
        LOG_WARN("GEMINI.md not found at \"{}\"", file.string());
        return "";
    }
    std::string text;
    try {
        text = support::files::read_file(file);
        // Thrown inside the `try` so that bad bytes get the same log line and prefix as a failed
        // read.
        if (!support::files::is_valid_utf8(text)) throw varnel::Error("stream did not contain valid UTF-8");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to read GEMINI.md: {}", e.what());
        throw varnel::Error(std::string("读取 GEMINI.md 失败: ") + e.what());
    }
    return text;
}

ojson save_gemini_system_prompt(shell::Call& call) {
    const auto content = call.arg<std::string>("content");
    LOG_INFO("Saving GEMINI.md system prompt");
    const fs::path dir = gemini_dir();
    std::error_code ec;
    // With the error code the check does not throw; if it cannot tell, it counts as missing and
    // creating the folder reports the real problem.
    if (!fs::exists(dir, ec)) {
        try {
            support::files::create_dirs(dir);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("创建 ~/.gemini 目录失败: ") + e.what());
        }
    }
    try {
        // Replaces the prompt whole. Unlike `gemini.json`, it is written without the secret flag.
        support::files::atomic_write(dir / "GEMINI.md", content);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to write GEMINI.md: {}", e.what());
        throw varnel::Error(std::string("保存 GEMINI.md 失败: ") + e.what());
    }
    return "Gemini 系统提示词保存成功";
}

// Registers the handlers when static objects are constructed; the strings are the names callers
// use.
const shell::Register kRegister{{
    {"get_gemini_config", get_gemini_config},
    {"update_gemini_config", update_gemini_config},
    {"get_gemini_models", get_gemini_models},
    {"get_gemini_system_prompt", get_gemini_system_prompt},
    {"save_gemini_system_prompt", save_gemini_system_prompt},
}};

}  // namespace

}  // namespace varnel::commands::gemini
