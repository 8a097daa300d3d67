// The usage statistics commands: filter the scanned entries by local date and aggregate them by
// model, day and project. They run on the dispatch thread; the scan itself fans out to threads.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "commands/claude/paths.hpp"
#include "commands/usage/scan.hpp"
#include "commands/usage/usage.hpp"
#include "shell/commands.hpp"
#include "shell/invoke.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::usage {

// Turns the scan's time-ordered entries into totals per model, day and project, and answers three
// registered commands with them as JSON text. A handler reads its arguments, obtains the scan and
// builds a key; only when no stored answer fits that key and scan does it filter the entries and
// feed them to an Aggregate. The Aggregate opens a group when its id first appears and later finds
// it by index, so groups may be sorted only after the last entry is added and the projects are
// finished. The plain functions taking a folder run the same calculations without the answer memo.
static constexpr std::string_view kLogTarget = "varnel::commands::usage";

namespace fs = std::filesystem;
using detail::CompactEntry;
using detail::kNoDay;
using detail::ScanResult;

namespace {

// The part after the last slash, so "/home/u/app" gives "app". A path without a slash is returned
// whole, and one ending in a slash gives an empty name.
std::string project_name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Being transparent, together with std::equal_to<>, lets day_by_key be searched with a string_view
// without building a std::string first.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Grouping keyed by the scan's ids; groups are handed out in order of first appearance.
struct Aggregate {
    // Held by reference, and last_of_project points at its entries, so the scan must outlive the
    // Aggregate.
    const ScanResult& scan;
    UsageStats stats;
    // Indexed by the scan's ids; the value is the group's position in its result list, or -1 while
    // the id has not been met.
    std::vector<std::int64_t> model_slot, project_slot;
    std::unordered_map<std::int64_t, std::size_t> day_slot;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> day_by_key;
    std::unordered_set<std::uint64_t> day_model_seen;  // models with ids from 64 on
    std::vector<std::uint64_t> day_models;             // per day record, the models with ids below 64 it names
    std::int64_t last_day = kNoDay;                    // entries come in time order: most share the last one's day
    // Stays valid between entries because by_date only grows while entries are added. It is read
    // only when last_day matches, and the two are set together.
    std::size_t last_ds = 0;
    std::vector<bool> session_seen;
    std::uint64_t sessions = 0;
    // Per project record, its latest entry: entries come in order of timestamp text, so the last
    // one met is the latest (its text is written once, at the end).
    std::vector<const CompactEntry*> last_of_project;

    explicit Aggregate(const ScanResult& s)
        : scan(s),
          model_slot(s.models.size(), -1),
          project_slot(s.projects.size(), -1),
          session_seen(s.sessions.size(), false) {}

    static std::uint64_t tokens(const CompactEntry& e) { return e.input + e.output + e.cache_creation + e.cache_read; }

    // The day record named by a key; a date and a text key that read the same share one record.
    std::size_t day(std::string_view key) {
        auto it = day_by_key.find(key);
        if (it != day_by_key.end()) return it->second;
        stats.by_date.emplace_back().date.assign(key);
        day_by_key.emplace(std::string(key), stats.by_date.size() - 1);
        return stats.by_date.size() - 1;
    }

    // The slot numbers index `list`, so one Aggregate must be given the same list on every call. A
    // new project is appended to `list` and last_of_project together, which keeps both at the same
    // index.
    void add_project(const CompactEntry& e, std::vector<ProjectUsage>& list) {
        std::int64_t& slot = project_slot[e.project];
        if (slot < 0) {
            slot = static_cast<std::int64_t>(list.size());
            const std::string& path = scan.projects[e.project];
            list.push_back(ProjectUsage{path, project_name_of(path), 0.0, 0, 0, {}});
            last_of_project.push_back(nullptr);
        }
        ProjectUsage& p = list[static_cast<std::size_t>(slot)];
        p.total_cost += e.cost;
        p.total_tokens += tokens(e);
        p.session_count += 1;
        last_of_project[static_cast<std::size_t>(slot)] = &e;
    }

    // Writes each project's latest timestamp.
    void finish_projects(std::vector<ProjectUsage>& list) const {
        detail::StampText buf;
        for (std::size_t i = 0; i < list.size(); ++i)
            list[i].last_used.assign(ScanResult::timestamp(*last_of_project[i], buf));
    }

    void add(const CompactEntry& e) {
        stats.total_cost += e.cost;
        stats.total_input_tokens += e.input;
        stats.total_output_tokens += e.output;
        stats.total_cache_creation_tokens += e.cache_creation;
        stats.total_cache_read_tokens += e.cache_read;
        stats.total_tokens += tokens(e);

        std::int64_t& ms = model_slot[e.model];
        if (ms < 0) {
            ms = static_cast<std::int64_t>(stats.by_model.size());
            stats.by_model.emplace_back().model = scan.models[e.model];
        }
        ModelUsage& m = stats.by_model[static_cast<std::size_t>(ms)];
        m.total_cost += e.cost;
        m.input_tokens += e.input;
        m.output_tokens += e.output;
        m.cache_creation_tokens += e.cache_creation;
        m.cache_read_tokens += e.cache_read;
        // Cache tokens are left out here, unlike in tokens(). An entry with 100 input, 20 output
        // and 500 cache-read tokens adds 120 to its model but 620 to its day and project.
        m.total_tokens = m.input_tokens + m.output_tokens;
        m.session_count += 1;

        std::size_t ds;
        if (e.day != kNoDay && e.day == last_day) {
            ds = last_ds;
        } else if (e.day != kNoDay) {
            auto it = day_slot.find(e.day);
            // The day number is formatted only the first time that day is looked up here; after
            // that the map gives the record's index directly.
            if (it == day_slot.end()) it = day_slot.emplace(e.day, day(detail::format_day(e.day))).first;
            ds = it->second;
            last_day = e.day;
            last_ds = ds;
        } else {
            // An entry without a day is grouped by the timestamp text before its 'T', or by the
            // whole text if there is none. The buffer has to stay in scope while `ts` is used, as
            // the view may point into it.
            detail::StampText buf;
            const std::string_view ts = ScanResult::timestamp(e, buf);
            ds = day(ts.substr(0, ts.find('T')));
        }
        DailyUsage& d = stats.by_date[ds];
        d.total_cost += e.cost;
        d.total_tokens += tokens(e);
        bool first_of_day;
        // Decides whether this day already lists the model. Model 3 tests bit 8 of the day's mask.
        // Ids from 64 on would shift past the word's width, which is undefined, so they go to a
        // set keyed by both numbers: day record 2 and model 70 give (2 << 32) | 70.
        if (e.model < 64) {
            // Days seen so far only with high model ids may have no mask yet, so the vector grows
            // to cover all current day records, with zero for the new ones.
            if (day_models.size() <= ds) day_models.resize(stats.by_date.size(), 0);
            const std::uint64_t bit = std::uint64_t{1} << e.model;
            first_of_day = (day_models[ds] & bit) == 0;
            day_models[ds] |= bit;
        } else {
            first_of_day = day_model_seen.insert((static_cast<std::uint64_t>(ds) << 32) | e.model).second;
        }
        if (first_of_day) d.models_used.push_back(scan.models[e.model]);

        add_project(e, stats.by_project);

        if (!session_seen[e.session]) {
            session_seen[e.session] = true;
            ++sessions;
        }
    }
};

fs::path claude_dir_or_fail() {
    auto home = claude::user_home_folder();
    if (!home) throw varnel::Error("Failed to get home directory");
    return *home / ".claude";
}

template <class T>
void sort_by_cost_desc(std::vector<T>& v) {
    // Stable, so groups of equal cost keep their order of first appearance.
    std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.total_cost > b.total_cost; });
}

// Reads exactly n digits starting at `from`. On failure `out` is left untouched, so callers read
// it only after a true result. There is no overflow check; the callers here ask for at most four
// digits.
bool parse_digits(std::string_view s, std::size_t from, std::size_t n, unsigned& out) {
    if (from + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    out = v;
    return true;
}

// Checks the day against the month's length by comparing it with the first of the next month. 31
// April lands on the same day number as 1 May and is refused, and leap years need no table.
// December compares with 1 January of the following year.
std::optional<std::int64_t> valid_day(unsigned y, unsigned m, unsigned d) {
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    std::int64_t day = detail::days_from_civil(y, m, d);
    std::int64_t next_month = m == 12 ? detail::days_from_civil(y + 1, 1, 1) : detail::days_from_civil(y, m + 1, 1);
    if (day >= next_month) return std::nullopt;
    return day;
}

// "%Y-%m-%d": a four-digit year, month and day of one or two digits.
std::optional<std::int64_t> parse_dashed_date(std::string_view s) {
    unsigned y, m, d;
    if (!parse_digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-') return std::nullopt;
    std::size_t i = 5, j = s.find('-', i);
    // For "2024-3-7" the second dash is at index 6, so the month is the single character at 5 and
    // the day is what follows. Anything longer than two characters after that dash fails, which
    // sends a full date-time on to the other branch of parse_bound.
    if (j == std::string_view::npos || j - i < 1 || j - i > 2 || !parse_digits(s, i, j - i, m)) return std::nullopt;
    std::size_t k = j + 1;
    if (s.size() - k < 1 || s.size() - k > 2 || !parse_digits(s, k, s.size() - k, d)) return std::nullopt;
    return valid_day(y, m, d);
}

// "%Y%m%d": eight digits.
std::optional<std::int64_t> parse_compact_date(std::string_view s) {
    unsigned y, m, d;
    if (s.size() != 8 || !parse_digits(s, 0, 4, y) || !parse_digits(s, 4, 2, m) || !parse_digits(s, 6, 2, d))
        return std::nullopt;
    return valid_day(y, m, d);
}

// A range bound: a plain date, else the calendar date written in an RFC 3339 date-time.
std::int64_t parse_bound(const std::string& text, const char* what) {
    if (auto d = parse_dashed_date(text)) return *d;
    try {
        support::time::parse_rfc3339(text);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Invalid ") + what + " date: " + e.what());
    }
    // The text parsed, so it starts with its own YYYY-MM-DD.
    return *parse_dashed_date(std::string_view(text).substr(0, 10));
}

}  // namespace

std::int64_t local_today() {
    return detail::local_day_of(support::time::now_unix_seconds());
}

namespace {

// The entries live in their files' records: asks for one a few steps ahead while this one is added.
inline void prefetch_ahead(const ScanResult& scan, std::size_t i) {
    constexpr std::size_t kAhead = 16;
    // The bounds test keeps the index inside the vector for the last 16 entries. The prefetch is
    // only a hint and has no effect on the result.
    if (i + kAhead < scan.entries.size()) __builtin_prefetch(scan.entries[i + kAhead]);
}

UsageStats stats_of(const ScanResult& scan, std::optional<std::uint32_t> days, std::int64_t today) {
    Aggregate agg(scan);
    std::uint64_t kept = 0;
    // With a very large `days` the cut-off lies before every date: everything dated is kept.
    std::int64_t cutoff = days ? today - static_cast<std::int64_t>(*days) : detail::kNoDate;
    for (std::size_t i = 0; i < scan.entries.size(); ++i) {
        const CompactEntry* e = scan.entries[i];
        prefetch_ahead(scan, i);
        // Entries without a day are dropped only when a limit is given; without one, everything is
        // counted.
        if (days && (e->day == kNoDay || e->day < cutoff)) continue;
        agg.add(*e);
        ++kept;
    }
    agg.finish_projects(agg.stats.by_project);
    UsageStats out = std::move(agg.stats);
    // Here this is the number of entries kept, while range_of reports the number of distinct
    // sessions.
    out.total_sessions = kept;
    sort_by_cost_desc(out.by_model);
    // Newest first. Comparing the texts is enough because dates written as YYYY-MM-DD sort as text
    // in calendar order.
    std::stable_sort(out.by_date.begin(), out.by_date.end(),
                     [](const DailyUsage& a, const DailyUsage& b) { return a.date > b.date; });
    sort_by_cost_desc(out.by_project);
    return out;
}

UsageStats range_of(const ScanResult& scan, const std::string& start_date, const std::string& end_date) {
    // Both bounds are parsed before any entry is added, so a bad one throws without wasted work.
    // The range includes both end days, and a start after the end gives empty statistics.
    std::int64_t start = parse_bound(start_date, "start");
    std::int64_t end = parse_bound(end_date, "end");
    Aggregate agg(scan);
    for (std::size_t i = 0; i < scan.entries.size(); ++i) {
        const CompactEntry* e = scan.entries[i];
        prefetch_ahead(scan, i);
        if (e->day != kNoDay && e->day >= start && e->day <= end) agg.add(*e);
    }
    agg.finish_projects(agg.stats.by_project);
    UsageStats out = std::move(agg.stats);
    out.total_sessions = agg.sessions;
    return out;
}

std::vector<ProjectUsage> sessions_of(const ScanResult& scan, const std::optional<std::string>& since,
                                      const std::optional<std::string>& until,
                                      const std::optional<std::string>& order) {
    std::optional<std::int64_t> from = since ? parse_compact_date(*since) : std::nullopt;
    std::optional<std::int64_t> to = until ? parse_compact_date(*until) : std::nullopt;
    // Filtering needs both bounds. If either is absent or is not a valid eight-digit date, every
    // entry is counted; with a filter on, entries without a day still pass.
    bool filter = from && to;
    Aggregate agg(scan);
    std::vector<ProjectUsage> list;
    for (std::size_t i = 0; i < scan.entries.size(); ++i) {
        const CompactEntry* e = scan.entries[i];
        prefetch_ahead(scan, i);
        if (filter && e->day != kNoDay && (e->day < *from || e->day > *to)) continue;
        // Only the project grouping is needed, so add() is bypassed and the Aggregate's other
        // totals stay at zero.
        agg.add_project(*e, list);
    }
    agg.finish_projects(list);
    if (order && *order == "asc")
        std::stable_sort(list.begin(), list.end(),
                         [](const ProjectUsage& a, const ProjectUsage& b) { return a.total_cost < b.total_cost; });
    else
        sort_by_cost_desc(list);
    return list;
}

// The answers made from the last scan, as the text sent: while no session file changes the scan is
// the same object, and a question asked again is answered from here without building or writing
// its value again.
struct AnswerMemo {
    std::mutex mu;
    // Weak, so the memo does not keep an old scan's entries in memory. Once that scan is gone,
    // lock() yields null and matches no live scan.
    std::weak_ptr<const ScanResult> scan;
    std::map<std::string, std::shared_ptr<const std::string>> answers;
};

AnswerMemo& answer_memo() {
    static AnswerMemo memo;
    return memo;
}

shell::AnswerText answer_of(std::shared_ptr<const std::string> text) {
    // The view is taken before the pointer is moved from. It stays good because the move passes on
    // ownership and leaves the string where it is.
    const std::string_view view = *text;
    shell::AnswerText answer(std::move(text));
    answer.add(view);
    return answer;
}

// Returns the stored text for this scan and key, or calls `make` and stores its JSON. The key must
// therefore hold everything besides the scan that affects the result. If `make` throws, nothing is
// stored.
template <class Make>
shell::AnswerText remembered(const std::shared_ptr<const ScanResult>& scan, const std::string& key, Make&& make) {
    AnswerMemo& memo = answer_memo();
    {
        std::lock_guard lock(memo.mu);
        if (memo.scan.lock() == scan) {
            if (auto it = memo.answers.find(key); it != memo.answers.end()) return answer_of(it->second);
        }
    }
    // Built without holding the lock, so a slow calculation does not block other lookups.
    const auto t0 = std::chrono::steady_clock::now();
    auto text = std::make_shared<const std::string>(support::json::compact(make()));
    LOG_DEBUG("Usage answer {} made from {} entries in {:.1f} ms", key, scan->entries.size(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::lock_guard lock(memo.mu);
    // Checked again because the lock was released meanwhile. Answers belong to one scan only, so a
    // different scan empties the map first.
    if (memo.scan.lock() != scan) {
        memo.answers.clear();
        memo.scan = scan;
    }
    // Beyond 64 keys, new answers are still returned but not stored until another scan clears the
    // map.
    if (memo.answers.size() < 64) memo.answers.emplace(key, text);
    return answer_of(std::move(text));
}

}  // namespace

UsageStats usage_stats(const fs::path& claude_dir, std::optional<std::uint32_t> days, std::int64_t today) {
    // The temporary shared_ptr lives until the full expression ends, which keeps the entries alive
    // while the statistics are built.
    return stats_of(*detail::scan_usage(claude_dir), days, today);
}

UsageStats usage_by_date_range(const fs::path& claude_dir, const std::string& start_date, const std::string& end_date) {
    return range_of(*detail::scan_usage(claude_dir), start_date, end_date);
}

std::vector<ProjectUsage> session_stats(const fs::path& claude_dir, const std::optional<std::string>& since,
                                        const std::optional<std::string>& until,
                                        const std::optional<std::string>& order) {
    return sessions_of(*detail::scan_usage(claude_dir), since, until, order);
}

namespace {

std::string opt_key(const std::optional<std::string>& v) {
    // The "=" prefix keeps an empty string, "=", apart from an absent value, "-".
    return v ? "=" + *v : "-";
}

shell::AnswerText get_usage_stats(shell::Call& call) {
    auto days = call.opt<std::uint32_t>("days");
    const auto scan = detail::scan_usage(claude_dir_or_fail());
    const std::int64_t today = local_today();
    // With a limit the answer changes at midnight even if the scan does not, so the day is part of
    // the key, as in "stats|7|19800". Without one it is always "stats|-|0".
    const std::string key =
        "stats|" + (days ? std::to_string(*days) : std::string("-")) + "|" + std::to_string(days ? today : 0);
    return remembered(scan, key, [&] { return support::json::write(stats_of(*scan, days, today)); });
}

shell::AnswerText get_usage_by_date_range(shell::Call& call) {
    auto start = call.arg<std::string>("startDate");
    auto end = call.arg<std::string>("endDate");
    const auto scan = detail::scan_usage(claude_dir_or_fail());
    // The length in front of the start text fixes where it ends, so a "|" inside either argument
    // cannot make two different ranges share a key.
    return remembered(scan, "range|" + std::to_string(start.size()) + ":" + start + "|" + end,
                      [&] { return support::json::write(range_of(*scan, start, end)); });
}

shell::AnswerText get_session_stats(shell::Call& call) {
    auto since = call.opt<std::string>("since");
    auto until = call.opt<std::string>("until");
    auto order = call.opt<std::string>("order");
    const auto scan = detail::scan_usage(claude_dir_or_fail());
    return remembered(scan, "sessions|" + opt_key(since) + "|" + opt_key(until) + "|" + opt_key(order),
                      [&] { return support::json::write(sessions_of(*scan, since, until, order)); });
}

// These run on the command thread, one after another.
const shell::RegisterSyncText kRegisterSync{{
    {"get_usage_stats", get_usage_stats},
    {"get_usage_by_date_range", get_usage_by_date_range},
    {"get_session_stats", get_session_stats},
}};

}  // namespace

}  // namespace varnel::commands::usage
