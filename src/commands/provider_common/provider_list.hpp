// The provider list that Claude, Codex and Gemini share: a JSON array of one engine's records in
// one file. Every command reads the file anew, edits it under the list's lock and writes it back
// whole (atomically, readable by the owner only: the records hold keys). The engines differ only
// in their record type, their file, their texts and a few rules given by `ListSpec`.
#pragma once

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::commands::provider_common {

// The texts of one engine's list commands. The *_failed texts are prefixes followed by the cause.
struct ListTexts {
    std::string read_failed;
    std::string parse_failed;
    std::string serialize_failed;
    std::string write_failed;
    std::string create_dir_failed;
    std::function<std::string(const std::string& id)> exists;
    std::function<std::string(const std::string& id)> not_found;
    std::function<std::string(const std::string& name)> added;
    std::function<std::string(const std::string& name)> updated;
    // Given the id asked for and the name of the (first) entry removed.
    std::function<std::string(const std::string& id, const std::string& name)> deleted;
};

// The texts of a list whose failures read in English (Codex and Gemini): only the three lines a
// successful add, update or delete returns are the engine's own.
inline ListTexts english_failure_texts(std::function<std::string(const std::string& name)> added,
                                       std::function<std::string(const std::string& name)> updated,
                                       std::function<std::string(const std::string& id)> deleted) {
    return ListTexts{
        .read_failed = "Failed to read providers.json: ",
        .parse_failed = "Failed to parse providers.json: ",
        .serialize_failed = "Failed to serialize providers: ",
        .write_failed = "Failed to write providers.json: ",
        .create_dir_failed = "Failed to create directory: ",
        .exists = [](const std::string& id) { return "Provider with ID '" + id + "' already exists"; },
        .not_found = [](const std::string& id) { return "Provider with ID '" + id + "' not found"; },
        .added = std::move(added),
        .updated = std::move(updated),
        .deleted = [deleted = std::move(deleted)](const std::string& id, const std::string&) { return deleted(id); },
    };
}

template <class Record>
struct ListSpec {
    // The list file; throws varnel::Error with the engine's home-folder message.
    std::function<std::filesystem::path()> path;
    ListTexts texts;
    // A file of blanks reads as an empty list (otherwise it fails to parse).
    bool blank_file_is_empty = false;
    // Delete removes every entry with the id (otherwise the first one only).
    bool delete_removes_all = true;
    // Add creates the list's folder when it is missing.
    bool create_folder_on_add = true;
    // Log lines "<prefix> Adding provider: <name>" and the like under `log_target`; none when empty.
    std::string_view log_target;
    std::string log_prefix;
    // Reads the whole file, nullopt when it does not exist; throws with the cause.
    std::function<std::optional<std::string>(const std::filesystem::path&)> read_file =
        support::files::read_file_if_exists;
};

template <class Record>
class ProviderList {
public:
    explicit ProviderList(ListSpec<Record> spec) : spec_(std::move(spec)) {}

    std::vector<Record> list() const {
        log("Getting provider presets");
        std::lock_guard lock(mutex_);
        return load(spec_.path()).value_or(std::vector<Record>{});
    }

    std::optional<Record> find(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto records = load(spec_.path()).value_or(std::vector<Record>{});
        auto it = first_of(records, id);
        if (it == records.end()) return std::nullopt;
        return *it;
    }

    std::string add(const Record& record) const {
        log("Adding provider: " + record.name);
        std::lock_guard lock(mutex_);
        const auto path = spec_.path();
        if (spec_.create_folder_on_add) {
            std::error_code ec;
            if (!std::filesystem::exists(path.parent_path(), ec)) {
                std::filesystem::create_directories(path.parent_path(), ec);
                if (ec) throw varnel::Error(spec_.texts.create_dir_failed + support::files::os_error(ec));
            }
        }
        auto records = load(path).value_or(std::vector<Record>{});
        if (first_of(records, record.id) != records.end()) throw varnel::Error(spec_.texts.exists(record.id));
        records.push_back(record);
        save(path, records);
        log("Successfully added provider: " + record.name);
        return spec_.texts.added(record.name);
    }

    std::string update(const Record& record) const {
        log("Updating provider: " + record.name);
        std::lock_guard lock(mutex_);
        const auto path = spec_.path();
        auto records = load(path);
        if (!records) throw varnel::Error(spec_.texts.not_found(record.id));
        auto it = first_of(*records, record.id);
        if (it == records->end()) throw varnel::Error(spec_.texts.not_found(record.id));
        *it = record;
        save(path, *records);
        log("Successfully updated provider: " + record.name);
        return spec_.texts.updated(record.name);
    }

    std::string remove(const std::string& id) const {
        log("Deleting provider: " + id);
        std::lock_guard lock(mutex_);
        const auto path = spec_.path();
        auto records = load(path);
        if (!records) throw varnel::Error(spec_.texts.not_found(id));
        auto it = first_of(*records, id);
        if (it == records->end()) throw varnel::Error(spec_.texts.not_found(id));
        const std::string name = it->name;
        if (spec_.delete_removes_all) {
            records->erase(
                std::remove_if(records->begin(), records->end(), [&](const Record& r) { return r.id == id; }),
                records->end());
        } else {
            records->erase(it);
        }
        save(path, *records);
        log("Successfully deleted provider: " + id);
        return spec_.texts.deleted(id, name);
    }

    // The file's text for a list: pretty JSON, two-space indentation, no final line feed.
    static std::string render(const std::vector<Record>& records) {
        return support::json::pretty(support::json::write(records));
    }

    // Writes a whole list (no lock of its own: for callers that build a file from scratch).
    void save(const std::filesystem::path& path, const std::vector<Record>& records) const {
        std::string text;
        try {
            text = render(records);
        } catch (const std::exception& e) {
            throw varnel::Error(spec_.texts.serialize_failed + e.what());
        }
        try {
            support::files::atomic_write(path, text, /*secret=*/true);
        } catch (const std::exception& e) {
            throw varnel::Error(spec_.texts.write_failed + e.what());
        }
    }

    std::filesystem::path path() const { return spec_.path(); }

private:
    // The records of the file; nullopt when there is no file.
    std::optional<std::vector<Record>> load(const std::filesystem::path& path) const {
        std::optional<std::string> text;
        try {
            text = spec_.read_file(path);
        } catch (const std::exception& e) {
            throw varnel::Error(spec_.texts.read_failed + e.what());
        }
        if (!text) return std::nullopt;
        if (spec_.blank_file_is_empty && std::all_of(text->begin(), text->end(), [](unsigned char c) {
                return c == ' ' || (c >= '\t' && c <= '\r');
            }))
            return std::vector<Record>{};
        try {
            return support::json::read_text<std::vector<Record>>(*text);
        } catch (const std::exception& e) {
            throw varnel::Error(spec_.texts.parse_failed + e.what());
        }
    }

    static auto first_of(std::vector<Record>& records, const std::string& id) {
        return std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    }

    void log(const std::string& line) const {
        if (spec_.log_prefix.empty()) return;
        VARNEL_LOG_AT(::varnel::log::Level::Info, spec_.log_target, "{} {}", spec_.log_prefix, line);
    }

    ListSpec<Record> spec_;
    mutable std::mutex mutex_;
};

// The names of an engine's four list commands.
struct ListCommandNames {
    const char* list;
    const char* add;
    const char* update;
    const char* remove;
};

// Registers an engine's four list commands on its list functions: the list answers as a JSON
// array, add and update take the record in "config", delete takes "id".
template <class Record>
shell::Register register_list_commands(const ListCommandNames& names, std::vector<Record> (*list)(),
                                       std::string (*add)(const Record&), std::string (*update)(const Record&),
                                       std::string (*remove)(const std::string&)) {
    return shell::Register{{
        {names.list, [list](shell::Call&) -> ojson { return support::json::write(list()); }},
        {names.add, [add](shell::Call& call) -> ojson { return add(call.arg<Record>("config")); }},
        {names.update, [update](shell::Call& call) -> ojson { return update(call.arg<Record>("config")); }},
        {names.remove, [remove](shell::Call& call) -> ojson { return remove(call.arg<std::string>("id")); }},
    }};
}

}  // namespace varnel::commands::provider_common
