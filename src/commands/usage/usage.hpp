// Token usage and cost from Claude's session files: the scan of the projects folder, the price
// table, and the three statistics commands built on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::usage {

// One counted assistant message.
struct UsageEntry {
    std::string timestamp;
    std::string model;
    std::string session_id;
    std::string project_path;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    double cost = 0.0;

    bool operator==(const UsageEntry&) const = default;
};
VARNEL_RECORD(UsageEntry, timestamp, model, session_id, project_path, input_tokens, output_tokens,
              cache_creation_tokens, cache_read_tokens, cost)

struct ModelUsage {
    std::string model;
    double total_cost = 0.0;
    std::uint64_t total_tokens = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t session_count = 0;
};
VARNEL_RECORD(ModelUsage, model, total_cost, total_tokens, input_tokens, output_tokens, cache_creation_tokens,
              cache_read_tokens, session_count)

struct DailyUsage {
    std::string date;
    double total_cost = 0.0;
    std::uint64_t total_tokens = 0;
    std::vector<std::string> models_used;
};
VARNEL_RECORD(DailyUsage, date, total_cost, total_tokens, models_used)

struct ProjectUsage {
    std::string project_path;
    std::string project_name;
    double total_cost = 0.0;
    std::uint64_t total_tokens = 0;
    std::uint64_t session_count = 0;
    std::string last_used;
};
VARNEL_RECORD(ProjectUsage, project_path, project_name, total_cost, total_tokens, session_count, last_used)

struct UsageStats {
    double total_cost = 0.0;
    std::uint64_t total_tokens = 0;
    std::uint64_t total_input_tokens = 0;
    std::uint64_t total_output_tokens = 0;
    std::uint64_t total_cache_creation_tokens = 0;
    std::uint64_t total_cache_read_tokens = 0;
    std::uint64_t total_sessions = 0;
    std::vector<ModelUsage> by_model;
    std::vector<DailyUsage> by_date;
    std::vector<ProjectUsage> by_project;
};
VARNEL_RECORD(UsageStats, total_cost, total_tokens, total_input_tokens, total_output_tokens,
              total_cache_creation_tokens, total_cache_read_tokens, total_sessions, by_model, by_date, by_project)

// US dollars per million tokens.
struct ModelPrice {
    double input = 0.0;
    double output = 0.0;
    double cache_write = 0.0;
    double cache_read = 0.0;
    bool known = false;  // false: no row matched (all prices 0)
};

// The lower-cased model name without "anthropic.", "-v1:0" and anything from the first "@".
std::string normalize_model_name(std::string_view model);
// The price row of a model name as written in a session file (normalised first).
ModelPrice model_price(std::string_view model);

// Every priced usage line under <claude_dir>/projects, oldest first (stable by timestamp text).
// Never fails: missing folders, unreadable files and malformed lines contribute nothing.
std::vector<UsageEntry> collect_usage_entries(const std::filesystem::path& claude_dir);

// The commands' work on a given `.claude` folder. `today` is a local day number (days since
// 1970-01-01); the handlers pass the current local date.
UsageStats usage_stats(const std::filesystem::path& claude_dir, std::optional<std::uint32_t> days, std::int64_t today);
UsageStats usage_by_date_range(const std::filesystem::path& claude_dir, const std::string& start_date,
                               const std::string& end_date);
std::vector<ProjectUsage> session_stats(const std::filesystem::path& claude_dir,
                                        const std::optional<std::string>& since,
                                        const std::optional<std::string>& until,
                                        const std::optional<std::string>& order);

// Local day number of the current time (TZ honoured).
std::int64_t local_today();

}  // namespace varnel::commands::usage
