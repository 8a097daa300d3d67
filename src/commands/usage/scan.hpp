// The usage scan's compact result, shared by the scan and the statistics commands.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::commands::usage::detail {

inline constexpr std::int64_t kNoDate = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int32_t kNoDay = std::numeric_limits<std::int32_t>::min();

// One counted line, in 64 bytes. The timestamp is kept packed: a text of the CLI's own form
// "YYYY-MM-DDThh:mm:ss.mmmZ" as its 17 digits read as one number (numbers then order as the texts
// do), any other text by the address of its copy with the top bit set. ScanResult::timestamp gives
// the text back. Aligned to a cache line, so reading one entry touches one line.
struct alignas(64) CompactEntry {
    std::uint64_t stamp = 0;
    std::uint32_t model = 0;    // index into ScanResult::models
    std::uint32_t session = 0;  // index into ScanResult::sessions
    std::uint32_t project = 0;  // index into ScanResult::projects
    std::int32_t day = kNoDay;  // local calendar day (days since 1970-01-01), or kNoDay
    std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
    double cost = 0.0;
};

// Room for a timestamp rebuilt from its packed form.
struct StampText {
    char text[24];
};

// Whether a packed timestamp is the address of a text (not the CLI's form).
inline bool stamp_is_text(std::uint64_t stamp) {
    return (stamp >> 63) != 0;
}
// The text of a packed timestamp; `buf` holds it when it is rebuilt from digits.
std::string_view stamp_text(std::uint64_t stamp, StampText& buf);
// The packed form of a timestamp of the CLI's form, or nullopt for any other text.
std::optional<std::uint64_t> pack_stamp(std::string_view text);

struct ScanResult {
    std::vector<const CompactEntry*> entries;  // ascending timestamp text, stable
    std::vector<std::string> models, sessions, projects;
    std::vector<std::shared_ptr<const void>> holds;  // keeps the entries alive

    static std::string_view timestamp(const CompactEntry& e, StampText& buf) { return stamp_text(e.stamp, buf); }
};

// A session file and the name of its project folder under `projects` (a part of its path).
struct SessionFile {
    std::string path;  // kept as text: a std::filesystem::path would split it on every call
    std::uint32_t folder_at = 0, folder_size = 0;
    struct stat st {};    // the file's metadata as the walk found it
    bool has_st = false;  // false when it could not be read

    std::string_view project_folder() const { return std::string_view(path).substr(folder_at, folder_size); }
};

// Every *.jsonl file at any depth below each folder directly inside <claude_dir>/projects
// (symbolic links to folders are not followed), in a fixed order: project folders by name, files
// by path.
std::vector<SessionFile> gather_session_files(const std::filesystem::path& claude_dir);

// The scan of every session file; files unchanged since an earlier call are not read again.
std::shared_ptr<const ScanResult> scan_usage(const std::filesystem::path& claude_dir);
// Drop every kept file scan (the next call reads every file).
void forget_scans();

// RFC 3339 date-time → whole seconds since the epoch (floor), or nullopt when it does not parse.
std::optional<std::int64_t> parse_timestamp_seconds(std::string_view text);
// Local calendar day of a moment (TZ honoured).
std::int64_t local_day_of(std::int64_t unix_seconds);
// Day number ↔ civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
std::string format_day(std::int64_t day);  // "%Y-%m-%d"

}  // namespace varnel::commands::usage::detail
