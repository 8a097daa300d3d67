// Switching a Codex provider into Codex's `config.toml` and `auth.json`, showing and clearing
// what they hold, putting one API key into `auth.json`, and the connection test.
//
// config.toml is edited line by line: a switch removes only the keys it owns (the selection, the
// provider tables it brings and what the previous switch wrote) and adds the provider's, so the
// user's comments, order and other tables stay. What a switch wrote is remembered, and clearing
// removes just that, after keeping copies of both files. A file that cannot be parsed is kept
// beside itself (`<name>.bak-<seconds>`) before the switch replaces it: nothing the user wrote
// disappears without a copy.
#include <exception>
#include <mutex>
#include <sstream>
#include <tuple>

#include <toml++/toml.h>

#include "commands/codex/config/provider.hpp"
#include "commands/codex/config/toml_edit.hpp"
#include "commands/codex/config/user_config.hpp"
#include "commands/codex/paths.hpp"
#include "commands/storage/app_settings.hpp"
#include "shell/invoke.hpp"
#include "support/backup.hpp"
#include "support/files.hpp"
#include "support/http_status.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::codex {

static constexpr std::string_view kLogTarget = "varnel::commands::codex::config::provider_switching";

namespace fs = std::filesystem;

namespace {

// The key fields of auth.json, in the order they are consulted.
constexpr const char* kKeyFields[] = {"OPENAI_API_KEY", "OPENAI_KEY", "API_KEY"};
// The top-level keys of config.toml that a provider owns.
constexpr const char* kProviderKeys[] = {"model_provider", "model", "model_providers"};

// Edits of config.toml and auth.json take turns.
std::mutex& codex_files_mutex() {
    // The local static is built on first use. A std::mutex is not recursive, so a function that
    // holds it must not call another one here that locks it.
    static std::mutex m;
    return m;
}

// Accepts the space and the bytes 9 to 13, tab to carriage return. Empty text counts as blank too,
// because all_of is true for an empty range.
bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string toml_error_text(const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::string(e.description()) + " at line " + std::to_string(at.line) + " column " +
           std::to_string(at.column);
}

// Turns the library's exception into varnel::Error with the line and column in its text, so
// callers can prefix the message without knowing toml++.
toml::table parse_toml(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        throw varnel::Error(toml_error_text(e));
    }
}

// Double-quoted strings only, so that the `base_url = "..."` and `model = "..."` lines are
// found again by the current-configuration view.
std::string render_toml(const toml::table& table) {
    // These flags replace the formatter's defaults. Literal and multi-line strings are left out of
    // the set, which is what forces ordinary double quotes.
    constexpr auto flags = toml::format_flags::allow_unicode_strings | toml::format_flags::allow_real_tabs_in_strings |
                           toml::format_flags::allow_binary_integers | toml::format_flags::allow_octal_integers |
                           toml::format_flags::allow_hexadecimal_integers | toml::format_flags::indent_array_elements;
    std::ostringstream out;
    out << toml::toml_formatter(table, flags);
    std::string text = out.str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// True when no key field carries a value: {} and {"OPENAI_API_KEY": ""} both qualify. A value of
// another type, such as a number, counts as a key, and an auth that is not an object is not
// official.
bool official_mode(const json& auth) {
    if (!auth.is_object()) return false;
    for (const char* key : kKeyFields) {
        auto it = auth.find(key);
        if (it == auth.end() || it->is_null()) continue;
        if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
        return false;
    }
    return true;
}

// The secret flag is passed on to atomic_write; callers set it for auth.json and leave it off for
// config.toml.
void write_file(const fs::path& path, const std::string& text, bool secret, const char* what) {
    try {
        support::files::atomic_write(path, text, secret);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write ") + what + ": " + e.what());
    }
}

void ensure_codex_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir, ec)) return;
    fs::create_directories(dir, ec);
    if (ec) throw varnel::Error("Failed to create .codex directory: " + support::files::os_error(ec));
}

// The text only decides whether a copy is worth making; the copy itself is taken from the file on
// disk. A failed copy throws, which stops the caller before it overwrites the original.
void keep_backup(const fs::path& path, const std::string& text) {
    if (is_blank(text)) return;  // nothing of the user's to keep
    try {
        support::files::copy_to_backup(path, kLogTarget);
    } catch (const std::exception& e) {
        throw varnel::Error("Failed to back up " + path.filename().string() + ": " + e.what());
    }
}

}  // namespace

// Both arguments must be objects, because erase and the keyed assignment throw on other JSON
// types. Entries the provider does not name survive: {"OPENAI_API_KEY": "k", "tokens": {}} merged
// with {} loses the key and keeps tokens.
json merge_codex_auth(json existing, const json& provider_auth) {
    if (official_mode(provider_auth)) {
        for (const char* key : kKeyFields) existing.erase(key);
        LOG_INFO("[Codex Provider] Cleared API key fields for official auth mode");
    }
    for (const auto& [key, value] : provider_auth.items()) {
        // Empty values are skipped rather than stored, so a provider that leaves a field blank
        // does not wipe an entry already in the file.
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
        existing[key] = value;
    }
    return existing;
}

namespace {

using toml_edit::KeyPath;

// Tables left empty (a provider table's parent once its last provider has gone) read the same as
// none: they are compared without them.
void prune_empty(toml::table& table) {
    // Names are collected first and erased after the loop, since erasing during the iteration
    // would invalidate it. Children are pruned before their parent is tested, so a chain of tables
    // that holds nothing disappears as a whole.
    std::vector<std::string> empty;
    for (auto&& [key, node] : table)
        if (auto* sub = node.as_table()) {
            prune_empty(*sub);
            if (sub->empty()) empty.emplace_back(key.str());
        }
    for (const auto& key : empty) table.erase(key);
}

// The tables are taken by value because pruning changes them; the caller still needs its expected
// table intact for render_toml.
bool same_tables(toml::table a, toml::table b) {
    prune_empty(a);
    prune_empty(b);
    return a == b;
}

// Walks to the parent of the last key and erases there: for {"model_providers", "x"} it steps into
// model_providers and erases x. If a step is missing or is not a table, the pointer becomes null
// and nothing is erased, so paths that no longer exist do no harm.
void erase_path(toml::table& table, const KeyPath& path) {
    toml::table* at = &table;
    for (std::size_t k = 0; k + 1 < path.size() && at; ++k) at = (*at)[path[k]].as_table();
    if (at && !path.empty()) at->erase(path.back());
}

// The same edit on parsed tables: what the edited text must read back as.
toml::table expected_table(const std::string& existing, const std::string& provider_toml,
                           const std::vector<KeyPath>& removed) {
    // Removal comes before insertion; the other way round, the removed paths would take out the
    // provider's own new keys.
    toml::table out = parse_toml(existing);
    for (const auto& path : removed) erase_path(out, path);
    if (is_blank(provider_toml)) return out;
    const toml::table incoming = parse_toml(provider_toml);
    for (auto&& [key, node] : incoming) {
        // Providers are merged one by one so that the user's other provider tables stay. Every
        // other top-level key is replaced as a whole, even when both sides hold a table.
        if (key.str() == "model_providers" && node.is_table()) {
            toml::table* providers = out["model_providers"].as_table();
            // Covers a model_providers that is absent or is not a table; either way a fresh table
            // takes its place.
            if (!providers) {
                out.insert_or_assign("model_providers", toml::table{});
                providers = out["model_providers"].as_table();
            }
            for (auto&& [name, provider] : *node.as_table())
                provider.visit([&](auto&& value) { providers->insert_or_assign(name, value); });
            continue;
        }
        node.visit([&](auto&& value) { out.insert_or_assign(key, value); });
    }
    return out;
}

// Record of what the last switch wrote: {"config": [key paths], "auth": [entries]}.
constexpr const char* kSwitchRecordKey = "codex_provider_switch";

struct SwitchRecord {
    std::vector<KeyPath> config;
    std::vector<std::string> auth;
};

// A missing record and one that cannot be read give the same nullopt. The switch then has no
// earlier paths to remove, and the clear reports that there is nothing to do.
std::optional<SwitchRecord> read_switch_record() {
    auto text = storage::read_app_setting(kSwitchRecordKey);
    if (!text) return std::nullopt;
    try {
        const json v = support::json::parse(*text);
        SwitchRecord r;
        for (const auto& path : v.at("config")) r.config.push_back(path.get<KeyPath>());
        for (const auto& key : v.at("auth")) r.auth.push_back(key.get<std::string>());
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Both files are already written when this runs, so a storage failure is logged and does not turn
// a completed switch into an error.
void write_switch_record(const SwitchRecord& r) {
    json v = {{"config", json::array()}, {"auth", r.auth}};
    // Each path becomes an array of its own, giving for example {"config": [["model_provider"],
    // ["model"]], "auth": ["OPENAI_API_KEY"]}.
    for (const auto& path : r.config) v["config"].push_back(path);
    try {
        storage::write_app_setting(kSwitchRecordKey, v.dump());
    } catch (const std::exception& e) {
        LOG_WARN("[Codex Provider] Could not remember what the switch wrote: {}", e.what());
    }
}

}  // namespace

// Edits the text first and then proves the edit: the result must parse to the same tables as the
// edit made on parsed data. Only when that fails is the parsed version rendered.
std::string merge_codex_config(const std::string& existing_toml, const std::string& provider_toml,
                               const std::vector<std::vector<std::string>>& also_remove) {
    // The selection goes even when the provider's document is blank or names no model; otherwise
    // the previous provider's model would remain beside the new one.
    std::vector<KeyPath> removed = {{"model_provider"}, {"model"}};
    if (!is_blank(provider_toml)) {
        const auto owned = toml_edit::owned_paths(provider_toml);
        removed.insert(removed.end(), owned.begin(), owned.end());
    }
    removed.insert(removed.end(), also_remove.begin(), also_remove.end());
    std::string text = toml_edit::remove_keys(existing_toml, removed);
    if (!is_blank(provider_toml)) text = toml_edit::add_fragment(text, provider_toml);
    // Built from the original text, not from the edited one, so that a mistake in the line editing
    // cannot hide in both sides of the comparison. It stands outside the try below: a parse error
    // in either input reaches the caller.
    const toml::table expected = expected_table(existing_toml, provider_toml, removed);
    bool same = false;
    try {
        // Edited text that no longer parses throws here and leaves same false, which leads to the
        // rendering below.
        same = same_tables(parse_toml(text), expected);
    } catch (const std::exception&) {
    }
    if (same) return text;
    LOG_WARN("[Codex Provider] config.toml could not be edited line by line; it is written anew");
    // The parsed tables carry no comments or original layout, so this path keeps the values and
    // gives up the formatting.
    return render_toml(expected);
}

// The provider's TOML is checked before anything is written. The record comes last, after both
// file writes have succeeded, so it describes what is really on disk.
std::string switch_codex_provider(const CodexProviderConfig& config) {
    LOG_INFO("[Codex Provider] Switching to provider: {}", config.name);
    const fs::path dir = codex_dir();
    const fs::path auth_path = codex_auth_path();
    const fs::path config_path = codex_config_path();
    ensure_codex_dir(dir);

    const bool blank_config = is_blank(config.config);
    if (!blank_config) {
        try {
            // Parsed only for its exception; the result is dropped, and the text itself is what
            // gets merged later.
            parse_toml(config.config);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Invalid TOML configuration: ") + e.what());
        }
    }

    std::lock_guard lock(codex_files_mutex());
    // Read under the lock, and before this switch stores its own record over it. Its config paths
    // let the merge remove keys the last provider brought and this one does not have.
    const auto previous = read_switch_record();
    SwitchRecord written;

    // auth.json first.
    json new_auth;
    std::optional<std::string> auth_text;
    try {
        auth_text = support::files::read_file_if_exists(auth_path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read existing auth.json: ") + e.what());
    }
    // Lists what this switch puts into auth.json. With all set it returns every key, for the cases
    // where the provider's object is written whole; otherwise it skips null and empty values
    // exactly as merge_codex_auth does. For {"OPENAI_API_KEY": "k", "OPENAI_KEY": ""} that is two
    // names against one. The two conditions must stay alike, or a later clear would erase entries
    // the switch never wrote.
    auto entries_of = [](const json& auth, bool all) {
        std::vector<std::string> out;
        if (auth.is_object())
            for (const auto& [key, value] : auth.items())
                if (all || !(value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())))
                    out.push_back(key);
        return out;
    };
    if (!auth_text) {
        new_auth = config.auth;
        written.auth = entries_of(config.auth, true);
    } else {
        json existing;
        bool is_object = false;
        try {
            existing = support::json::parse(*auth_text);
            is_object = existing.is_object();
        } catch (const std::exception&) {
        }
        // Text that does not parse, or parses to something other than an object, offers nothing to
        // merge into. It is copied aside and the provider's auth replaces it.
        if (!is_object) {
            keep_backup(auth_path, *auth_text);
            new_auth = config.auth;
            written.auth = entries_of(config.auth, true);
        } else if (!config.auth.is_object()) {
            // A provider auth that is not an object cannot be merged, so the existing entries are
            // written back and the record lists none. A later clear then leaves auth.json alone.
            new_auth = std::move(existing);
        } else {
            new_auth = merge_codex_auth(std::move(existing), config.auth);
            written.auth = entries_of(config.auth, false);
        }
    }
    std::string rendered_auth;
    // Rendering is finished before the file is touched, so a serialization error leaves the old
    // auth.json as it was.
    try {
        rendered_auth = support::json::pretty(new_auth);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to serialize auth: ") + e.what());
    }
    write_file(auth_path, rendered_auth, /*secret=*/true, "auth.json");

    // Then config.toml.
    std::optional<std::string> config_text;
    try {
        config_text = support::files::read_file_if_exists(config_path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read existing config.toml: ") + e.what());
    }
    std::string new_config;
    bool parses = false;
    // This parse only sorts the cases: no file takes the provider's text as it stands, an
    // unreadable one is backed up and replaced, and one that parses is merged.
    if (config_text) {
        try {
            parse_toml(*config_text);
            parses = true;
        } catch (const std::exception&) {
        }
    }
    if (!config_text) {
        new_config = config.config;
    } else if (!parses) {
        keep_backup(config_path, *config_text);
        new_config = config.config;
    } else {
        try {
            // Whitespace-only provider text is passed as an empty string; the merge then only
            // removes the selection and the previous switch's keys.
            new_config = merge_codex_config(*config_text, blank_config ? std::string() : config.config,
                                            previous ? previous->config : std::vector<KeyPath>{});
        } catch (const std::exception& e) {
            throw varnel::Error(
                std::string(blank_config ? "Failed to serialize config: " : "Failed to serialize merged config: ") +
                e.what());
        }
    }
    write_file(config_path, new_config, /*secret=*/false, "config.toml");
    // Recorded even if the provider's text sets neither key, to match what the merge removes.
    // Clearing a path that is absent changes nothing.
    written.config = {{"model_provider"}, {"model"}};
    if (!blank_config) {
        const auto owned = toml_edit::owned_paths(config.config);
        written.config.insert(written.config.end(), owned.begin(), owned.end());
    }
    write_switch_record(written);

    LOG_INFO("[Codex Provider] Successfully switched to: {}", config.name);
    return "Successfully switched to Codex provider: " + config.name;
}

CurrentCodexConfig get_current_codex_config() {
    LOG_INFO("[Codex Provider] Getting current config");
    const fs::path auth_path = codex_auth_path();
    const fs::path config_path = codex_config_path();
    CurrentCodexConfig current;
    // A missing auth.json is shown as an empty object rather than as null.
    current.auth = json::object();

    std::optional<std::string> auth_text, config_text;
    {
        // Both files are read under one lock so that the pair cannot straddle a switch made by
        // this process. Parsing needs only the copies and happens after the lock is released.
        std::lock_guard lock(codex_files_mutex());
        try {
            auth_text = support::files::read_file_if_exists(auth_path);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to read auth.json: ") + e.what());
        }
        try {
            config_text = support::files::read_file_if_exists(config_path);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to read config.toml: ") + e.what());
        }
    }
    if (auth_text) {
        try {
            current.auth = support::json::parse(*auth_text);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to parse auth.json: ") + e.what());
        }
    }
    if (config_text) current.config = *config_text;

    if (current.auth.is_object()) {
        // The first field present ends the search, whatever its type: {"OPENAI_API_KEY": null,
        // "API_KEY": "k"} gives no apiKey.
        for (const char* key : kKeyFields) {
            auto it = current.auth.find(key);
            if (it == current.auth.end()) continue;
            if (it->is_string()) current.apiKey = it->get<std::string>();
            break;
        }
    }

    // A file that parses is read as the CLI reads it: the address and model of the provider it
    // selects (a user may keep several provider tables). Otherwise the lines are searched.
    try {
        const toml::table table = parse_toml(current.config);
        const auto user = codex_user_config_from(current.config, "");
        current.model = user.model;
        // Indexing a missing table or key yields an empty view, not an exception, so an absent
        // provider simply gives no address. A value that is not a string gives none either.
        if (auto url = table["model_providers"][user.model_provider]["base_url"].value<std::string>())
            current.baseUrl = url;
        else if (user.model_provider == kDefaultModelProvider)
            current.baseUrl = table["openai_base_url"].value<std::string>();
        // Address and model are returned together only when the selected provider supplied the
        // address; otherwise both are looked up again in the lines.
        if (current.baseUrl) return current;
        current.model.reset();  // nothing selected names an address: the lines are searched below
    } catch (const std::exception&) {
    }
    // Takes the first quoted base_url anywhere in the text, with no regard to the table it stands
    // in. This is why the parsed reading is tried first.
    static const support::text::Regex base_url_re(R"re(base_url\s*=\s*"([^"]+)")re");
    if (auto m = base_url_re.match(current.config); m && m->size() > 1) current.baseUrl = (*m)[1];

    static const support::text::Regex model_re(R"re(model\s*=\s*"([^"]+)")re");
    std::istringstream lines(current.config);
    for (std::string line; std::getline(lines, line);) {
        const std::string trimmed = support::text::trim(line);
        // The space after the word matters: a line starting with model_provider does not pass. The
        // first line that does pass ends the loop, even if the pattern then finds no quoted value
        // in it.
        if (!trimmed.starts_with("model =")) continue;
        if (auto m = model_re.match(trimmed); m && m->size() > 1) current.model = (*m)[1];
        break;
    }
    return current;
}

// Removes the recorded paths and entries, not everything a provider could own, so settings the
// user added after the switch stay. The lock is held from reading the record to deleting it.
std::string clear_codex_provider_config() {
    LOG_INFO("[Codex Provider] Clearing config");
    const fs::path auth_path = codex_auth_path();
    const fs::path config_path = codex_config_path();
    std::lock_guard lock(codex_files_mutex());
    const auto record = read_switch_record();
    if (!record) {
        LOG_INFO("[Codex Provider] No switch to clear");
        return "Nothing to clear: no provider was switched from here, so ~/.codex/config.toml and auth.json stay as "
               "they are.";
    }
    // Copies first: clearing edits both files in place.
    auto read_for_clear = [](const fs::path& path, const char* name) -> std::optional<std::string> {
        try {
            return support::files::read_file_if_exists(path);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to read ") + name + ": " + e.what());
        }
    };
    const auto config_text = read_for_clear(config_path, "config.toml");
    const auto auth_text = read_for_clear(auth_path, "auth.json");
    // Both copies are made before either file is edited, so a failed backup throws while the
    // originals are still unchanged. Missing and blank files are passed over.
    for (const auto& [path, text, name] :
         {std::tuple{config_path, config_text, "config.toml"}, std::tuple{auth_path, auth_text, "auth.json"}}) {
        if (!text || is_blank(*text)) continue;
        try {
            support::files::copy_to_backup(path, kLogTarget);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to remove ") + name + ": " + e.what());
        }
    }
    // Stands for a missing config.toml and for one that does not parse, which is left unedited; in
    // both cases the closing message is the default one.
    std::string selected = kDefaultModelProvider;
    if (config_text) {
        bool parses = false;
        try {
            parse_toml(*config_text);
            parses = true;
        } catch (const std::exception&) {
        }
        if (parses) {
            // The same method as merge_codex_config: edit the text, repeat the edit on parsed
            // tables, and render those tables if the two disagree.
            std::string text = toml_edit::remove_keys(*config_text, record->config);
            toml::table expected = parse_toml(*config_text);
            for (const auto& path : record->config) erase_path(expected, path);
            bool same = false;
            try {
                same = same_tables(parse_toml(text), expected);
            } catch (const std::exception&) {
            }
            if (!same) text = render_toml(expected);
            // Text that comes out identical is not written, so a file without any recorded key is
            // left alone.
            if (text != *config_text) write_file(config_path, text, /*secret=*/false, "config.toml");
            // Read from the edited text, because the user's own selection may remain after the
            // switch's keys are gone. The message at the end depends on it.
            selected = codex_user_config_from(text, "").model_provider;
        }
    }
    // An empty list means the switch wrote no entries, so auth.json is not even rewritten in
    // another layout.
    if (auth_text && !record->auth.empty()) {
        try {
            json auth = support::json::parse(*auth_text);
            if (auth.is_object()) {
                for (const auto& key : record->auth) auth.erase(key);
                write_file(auth_path, support::json::pretty(auth), /*secret=*/true, "auth.json");
            }
        } catch (const varnel::Error&) {
            // write_file reports failure as varnel::Error, and the caller must hear of that. This
            // handler has to come before the general one, which swallows the rest.
            throw;
        } catch (const std::exception&) {
        }
    }
    // The record is deleted only after both edits. If one of them throws, the record is still
    // there and the clear can be run again.
    try {
        storage::delete_app_setting(kSwitchRecordKey);
    } catch (const std::exception& e) {
        LOG_WARN("[Codex Provider] Could not forget the cleared switch: {}", e.what());
    }
    LOG_INFO("[Codex Provider] Successfully cleared config");
    if (selected != kDefaultModelProvider)
        return "Cleared what the last switch wrote. ~/.codex/config.toml still selects its own provider \"" + selected +
               "\".";
    return "Successfully cleared Codex configuration. Now using official OpenAI.";
}

// Only a failed request throws. Any HTTP status, 500 included, comes back as ordinary text, so
// callers must read the message to tell the outcomes apart.
std::string test_codex_provider_connection(const std::string& base_url, const std::optional<std::string>& api_key,
                                           std::chrono::milliseconds timeout) {
    LOG_INFO("[Codex Provider] Testing connection to: {}", base_url);
    std::optional<provider_common::EndpointHeader> header;
    // Without a key no Authorization header is sent at all, rather than one with an empty token.
    if (api_key) header = provider_common::EndpointHeader{"Authorization", "Bearer " + *api_key};
    long status = 0;
    try {
        status = provider_common::probe_endpoint(provider_common::join_trimmed(base_url, "/models"), header, timeout);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Connection test failed: ") + e.what());
    }
    // 401 proves the address, not the key: it is not called a success.
    if (status >= 200 && status <= 299)
        return "Connection test successful: endpoint is reachable (status: " + support::http::status_text(status) + ")";
    if (status == 401)
        return "Connection test reached the endpoint, but the key was refused (status: " +
               support::http::status_text(status) + ")";
    return "Connection test completed with status: " + support::http::status_text(status);
}

// Sets one entry and keeps the others. Content that cannot be used as an object is backed up, and
// the file starts again from an empty object.
std::string sync_api_key_to_codex_auth(const std::string& api_key) {
    LOG_INFO("[Codex] Syncing API key to auth.json");
    const fs::path dir = codex_dir();
    const fs::path auth_path = codex_auth_path();
    ensure_codex_dir(dir);
    std::lock_guard lock(codex_files_mutex());

    json auth = json::object();
    std::error_code ec;
    if (fs::exists(auth_path, ec)) {
        std::optional<std::string> text;
        try {
            // A failed read leaves text empty, which the backup test below tells apart from a file
            // that was read and found blank.
            text = support::files::read_file(auth_path);
        } catch (const std::exception&) {
        }
        bool is_object = false;
        if (text) {
            try {
                json parsed = support::json::parse(*text);
                if (parsed.is_object()) {
                    auth = std::move(parsed);
                    is_object = true;
                }
            } catch (const std::exception&) {
            }
        }
        // Replaced below: kept first unless it holds nothing.
        if (!is_object && (!text || !is_blank(*text))) keep_backup(auth_path, text.value_or("x"));
    }
    // This is the first field get_current_codex_config consults, so the key set here is the one it
    // shows, whatever the other key fields hold.
    auth["OPENAI_API_KEY"] = api_key;
    std::string rendered;
    try {
        rendered = support::json::pretty(auth);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to serialize auth: ") + e.what());
    }
    write_file(auth_path, rendered, /*secret=*/true, "auth.json");
    LOG_INFO("[Codex] Successfully synced API key to auth.json");
    return "API key synced to Codex auth.json";
}

namespace {

// Constructed during static initialisation, which ties the command names to the functions above.
// The lambdas only convert arguments and results; apiKey is fetched with opt because the test also
// runs without one, and the timeout stays at its default.
const shell::Register kRegister{{
    {"switch_codex_provider",
     [](shell::Call& call) -> ojson { return switch_codex_provider(call.arg<CodexProviderConfig>("config")); }},
    {"get_current_codex_config",
     [](shell::Call&) -> ojson { return support::json::write(get_current_codex_config()); }},
    {"clear_codex_provider_config", [](shell::Call&) -> ojson { return clear_codex_provider_config(); }},
    {"test_codex_provider_connection",
     [](shell::Call& call) -> ojson {
         auto base_url = call.arg<std::string>("baseUrl");
         auto api_key = call.opt<std::string>("apiKey");
         return test_codex_provider_connection(base_url, api_key);
     }},
    {"sync_api_key_to_codex_auth",
     [](shell::Call& call) -> ojson { return sync_api_key_to_codex_auth(call.arg<std::string>("apiKey")); }},
}};

}  // namespace

}  // namespace varnel::commands::codex
