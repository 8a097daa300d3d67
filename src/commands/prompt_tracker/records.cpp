// The per-session checkpoint records file and the strict execution-settings reader.
#include "commands/prompt_tracker/records.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "cli_files/claude_files.hpp"
#include "commands/prompt_tracker/prompts.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::prompt_tracker {

static constexpr std::string_view kLogTarget = "varnel::commands::prompt_tracker::records";

namespace fs = std::filesystem;
namespace sj = support::json;

namespace {

// Converts a records key to a prompt index, or returns nullopt when the text is empty or holds
// anything but the digits 0 to 9, so "-1", "+3" and " 4" are refused. Leading zeros are accepted:
// "007" reads as 7.
std::optional<std::uint64_t> index_key(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With v = 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and
        // passes; a 6 lowers the bound to 1844674407370955160 and the key is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Collects into a local map and moves it to `out` only on the Records result, so with either other
// result `out` is empty, never half filled. An empty object counts as Records with no entries.
RecordsContent parse_git_records(std::string_view text, GitRecords& out) {
    out.clear();
    json doc;
    try {
        doc = sj::parse(text, /*reject_duplicates=*/true);
    } catch (const std::exception&) {
        return RecordsContent::Unreadable;
    }
    if (!doc.is_object()) return RecordsContent::Unreadable;
    bool all_indices = true;
    GitRecords records;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        GitRecord rec;
        try {
            rec = sj::read<GitRecord>(it.value());
        } catch (const std::exception&) {
            // One value that does not read as a record condemns the whole text at once, whatever
            // its key looks like. Unreadable therefore takes precedence over OldFormat, which is
            // decided only after every value has been read.
            return RecordsContent::Unreadable;
        }
        if (auto idx = index_key(it.key()))
            records[*idx] = std::move(rec);
        else
            all_indices = false;
    }
    // A single key that is not an index is enough: an object with the keys "0" and "abc" yields no
    // records, not just record 0.
    if (!all_indices) return RecordsContent::OldFormat;
    out = std::move(records);
    return RecordsContent::Records;
}

// The map is walked in ascending numeric order, so index 2 is added before index 10, where text
// keys would sort the other way round.
std::string serialize_git_records(const GitRecords& records) {
    ojson o = ojson::object();
    for (const auto& [idx, rec] : records) {
        auto v = sj::write(rec);
        if (!rec.promptDigest) v.erase("promptDigest");  // records of older versions keep their form
        o[std::to_string(idx)] = std::move(v);
    }
    return sj::pretty(o);
}

fs::path git_records_path(const std::string& session_id, const std::string& project_id) {
    return cli_files::git_records_path(claude_dir_or_fail(), project_id, session_id);
}

// Returns an empty map for an absent file, the old format and unreadable content alike; only a
// failing read throws. The functions below that change records and save them rely on this to start
// from nothing in those cases.
GitRecords load_git_records(const std::string& session_id, const std::string& project_id) {
    const auto path = git_records_path(session_id, project_id);
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    std::string text;
    try {
        text = support::files::read_file(path);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to read git records file {}: {}", path.string(), e.what());
        throw varnel::Error("Failed to read git records file");
    }
    GitRecords records;
    switch (parse_git_records(text, records)) {
        case RecordsContent::Records:
            return records;
        case RecordsContent::OldFormat:
            LOG_WARN("Found old hash-based git records format, will migrate to index-based format on next save");
            return {};
        case RecordsContent::Unreadable:
            return {};
    }
    return {};
}

// The text is built before the existing file is touched, so a failure to serialize leaves that
// file as it was. Setting unreadable content aside must then come before the write, which takes
// over the same path.
void save_git_records(const std::string& session_id, const std::string& project_id, const GitRecords& records) {
    const auto path = git_records_path(session_id, project_id);
    try {
        support::files::create_dirs(path.parent_path());
    } catch (const std::exception& e) {
        LOG_WARN("Failed to create sessions directory {}: {}", path.parent_path().string(), e.what());
        throw varnel::Error("Failed to create sessions directory");
    }
    std::string text;
    try {
        text = serialize_git_records(records);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to serialize git records: {}", e.what());
        throw varnel::Error("Failed to serialize git records");
    }

    // A file we cannot read as records may still hold someone's checkpoints: keep it beside.
    std::optional<std::string> existing;
    try {
        existing = support::files::read_file_if_exists(path);
    } catch (const std::exception&) {
    }
    GitRecords ignored;
    if (existing && parse_git_records(*existing, ignored) == RecordsContent::Unreadable) {
        const auto stamp = std::to_string(support::time::now_unix_seconds());
        fs::path kept = path;
        kept += ".unreadable-" + stamp;
        std::error_code ec;
        // The stamp has a resolution of one second, so a second file kept within the same second
        // needs a counter: ".unreadable-1000" is followed by ".unreadable-1000-1". Each pass
        // starts again from `path`, otherwise the suffixes would pile up.
        for (int n = 1; fs::exists(kept, ec); ++n) {
            kept = path;
            kept += ".unreadable-" + stamp + "-" + std::to_string(n);
        }
        // A failed rename has to end the save here; going on to the write would replace the very
        // content this step is meant to keep.
        if (std::rename(path.c_str(), kept.c_str()) != 0) {
            LOG_WARN("Failed to keep unreadable git records file {}: {}", path.string(),
                     support::files::os_error(errno));
            throw varnel::Error("Failed to write git records file");
        }
        LOG_WARN("Kept unreadable git records file as {}", kept.string());
    }

    try {
        support::files::atomic_write(path, text);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to write git records file {}: {}", path.string(), e.what());
        throw varnel::Error("Failed to write git records file");
    }
}

std::optional<GitRecord> get_git_record(const std::string& session_id, const std::string& project_id,
                                        std::uint64_t prompt_index) {
    auto records = load_git_records(session_id, project_id);
    auto it = records.find(prompt_index);
    if (it == records.end()) return std::nullopt;
    return it->second;
}

// Reads the whole file, replaces or adds one entry and writes everything back. It takes no lock
// itself, so a concurrent change between the load and the save would be overwritten;
// store_run_checkpoint calls it while holding the folder's lock.
void save_git_record(const std::string& session_id, const std::string& project_id, std::uint64_t prompt_index,
                     const GitRecord& record) {
    auto records = load_git_records(session_id, project_id);
    records[prompt_index] = record;
    save_git_records(session_id, project_id, records);
    LOG_INFO("[Git Record] Saved git record for prompt #{}", prompt_index);
}

void truncate_git_records(const std::string& session_id, const std::string& project_id, std::uint64_t prompt_count,
                          std::uint64_t prompt_index) {
    auto records = load_git_records(session_id, project_id);
    // With prompt_index 2 and prompt_count 5 this erases 3 and 4; records 0 to 2 and those from 5
    // upwards stay. Indices without a record are passed over by erase.
    for (std::uint64_t i = prompt_index + 1; i < prompt_count; ++i) {
        records.erase(i);
        LOG_DEBUG("[Truncate] Removed git record for prompt #{}", i);
    }
    save_git_records(session_id, project_id, records);
    LOG_INFO("[Truncate] Truncated git records after prompt #{}", prompt_index);
}

// Takes record keys, which need not equal prompt positions in the session file. Unknown or
// repeated keys do no harm, and the file is written even when `keys` is empty.
void remove_git_records(const std::string& session_id, const std::string& project_id,
                        const std::vector<std::uint64_t>& keys) {
    auto records = load_git_records(session_id, project_id);
    for (auto k : keys) {
        records.erase(k);
        LOG_DEBUG("[Truncate] Removed git record for prompt #{}", k);
    }
    save_git_records(session_id, project_id, records);
}

permission_config::ClaudeExecutionConfig read_execution_config() {
    const auto file = claude_dir_or_fail() / "execution_config.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return permission_config::default_execution_config();
    std::string text;
    try {
        text = support::files::read_file(file);
        // Thrown inside the try on purpose of the error text: invalid UTF-8 is reported as a
        // failure to read the file, not as a failure to parse it.
        if (!support::files::is_valid_utf8(text)) throw varnel::Error("stream did not contain valid UTF-8");
    } catch (const std::exception& e) {
        LOG_WARN("Failed to read execution config file: {}", e.what());
        throw varnel::Error("Failed to read execution config file");
    }
    try {
        return permission_config::parse_execution_config(text);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to parse execution config: {}", e.what());
        throw varnel::Error("Failed to parse execution config");
    }
}

}  // namespace varnel::commands::prompt_tracker
