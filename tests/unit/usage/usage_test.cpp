// Usage scan and statistics: prices, duplicates, fallbacks, local dates with TZ fixed, the range
// parse errors, and the parallel scan against a plain line-by-line reading of the same files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/usage/line_scan.hpp"
#include "commands/usage/scan.hpp"
#include "commands/usage/usage.hpp"
#include "common/harness.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace varnel::commands::usage;
using varnel::json;
using varnel::testing::ScopedEnv;
using varnel::testing::TempHome;
using varnel::testing::write_file;

namespace {

// ---- a plain reading of the session files, line by line with the generic JSON reader ----------

struct RefUsage {
    std::optional<std::uint64_t> input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens;
};
VARNEL_RECORD(RefUsage, input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens)
struct RefMessage {
    std::optional<std::string> id, model;
    std::optional<RefUsage> usage;
};
VARNEL_RECORD(RefMessage, id, model, usage)
struct RefLine {
    // The one field of the three records that is not optional, so an entry always has a timestamp
    // text to be sorted by.
    std::string timestamp;
    std::optional<RefMessage> message;
    std::optional<std::string> sessionId, requestId;
    std::optional<double> costUSD;
    std::optional<std::string> cwd;
};
VARNEL_RECORD(RefLine, timestamp, message, sessionId, requestId, costUSD, cwd)

std::vector<std::string_view> lines_of(const std::string& text) {
    // The views point into text, so the string must outlive them. A last line without a line break
    // is still given, and a trailing break adds no empty line: "a\nb" and "a\nb\n" both give a and
    // b.
    std::vector<std::string_view> out;
    std::string_view s(text);
    while (!s.empty()) {
        auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        // Without this stop, nl + 1 would wrap npos round to 0 and the loop would never shorten s.
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<json> parse_line(std::string_view line) {
    // Blank and malformed lines both come back empty, so a bad line costs only itself and the
    // lines round it still count.
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    try {
        return varnel::support::json::parse(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> read_text(const fs::path& p) {
    try {
        std::string s = varnel::support::files::read_file(p);
        // One invalid byte drops the whole file, not just its line; an unreadable file ends the
        // same way through the catch.
        if (!varnel::support::files::is_valid_utf8(s)) return std::nullopt;
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The slow answer the scan is held to. A first pass ranks the files by their smallest timestamp, a
// second reads them in that order so that the first holder of a key counts, and a last sort puts
// the entries in order of time. Files are read twice, so they must not change meanwhile.
std::vector<UsageEntry> reference_collect(const fs::path& claude_dir) {
    auto files = detail::gather_session_files(claude_dir);
    std::vector<std::pair<std::optional<std::string>, std::size_t>> keyed;
    // The smallest timestamp is taken by text over the object lines, also those without usage, so
    // a mere user line can move its file forward.
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::optional<std::string> min;
        if (auto text = read_text(files[i].path))
            for (auto line : lines_of(*text))
                if (auto v = parse_line(line); v && v->is_object())
                    if (auto it = v->find("timestamp"); it != v->end() && it->is_string())
                        if (!min || it->get<std::string>() < *min) min = it->get<std::string>();
        keyed.emplace_back(min, i);
    }
    // Files without a timestamp go first. The sort is stable, so files that tie keep the order of
    // gather_session_files; two without a timestamp compare as equal, since the last test is then
    // false.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return !a.first.has_value();
        return a.first && *a.first < *b.first;
    });
    // Shared by all files: a key claimed in one shuts out the same key in those read after it.
    std::set<std::string> seen;
    std::vector<UsageEntry> out;
    for (const auto& [min, index] : keyed) {
        const auto& file = files[index];
        auto text = read_text(file.path);
        if (!text) continue;
        // For p/s.jsonl this is p, and for p/s1/subagents/agent-1.jsonl it is subagents; it is
        // used when a line has no sessionId.
        std::string folder = fs::path(file.path).parent_path().filename().string();
        std::optional<std::string> cwd;
        for (auto line : lines_of(*text)) {
            auto v = parse_line(line);
            if (!v) continue;
            // The first cwd that is text holds for the rest of the file, and entries above it fall
            // back to the project folder. It is read before the record is decoded, so a line that
            // fails to decode can still supply it.
            if (!cwd && v->is_object())
                if (auto it = v->find("cwd"); it != v->end() && it->is_string()) cwd = it->get<std::string>();
            RefLine l;
            try {
                l = varnel::support::json::read<RefLine>(*v);
            } catch (const std::exception&) {
                continue;
            }
            if (!l.message) continue;
            // The insert runs only when both ids are there, so a line lacking either is never a
            // duplicate. It must stay above the usage checks: a line without usage or with zero
            // counts claims its key too.
            if (l.message->id && l.requestId && !seen.insert(*l.message->id + ":" + *l.requestId).second) continue;
            if (!l.message->usage) continue;
            const RefUsage& u = *l.message->usage;
            // The values go in by position. A change in the order of UsageEntry's fields must be
            // followed here, as swapped counts would still compile.
            UsageEntry e{l.timestamp,
                         l.message->model.value_or("unknown"),
                         l.sessionId.value_or(folder.empty() ? "unknown" : folder),
                         cwd.value_or(std::string(file.project_folder())),
                         u.input_tokens.value_or(0),
                         u.output_tokens.value_or(0),
                         u.cache_creation_input_tokens.value_or(0),
                         u.cache_read_input_tokens.value_or(0),
                         0.0};
            if (!e.input_tokens && !e.output_tokens && !e.cache_creation_tokens && !e.cache_read_tokens) continue;
            // A cost on the line wins even when it is 0. A line with neither a cost nor a model
            // keeps 0.0.
            if (l.costUSD) {
                e.cost = *l.costUSD;
            } else if (l.message->model) {
                ModelPrice p = model_price(*l.message->model);
                // Prices are per million tokens. Results are compared exactly, so adding the terms
                // in another order could round differently and break the match.
                e.cost = double(e.input_tokens) * p.input / 1e6 + double(e.output_tokens) * p.output / 1e6 +
                         double(e.cache_creation_tokens) * p.cache_write / 1e6 +
                         double(e.cache_read_tokens) * p.cache_read / 1e6;
            }
            out.push_back(std::move(e));
        }
    }
    // Timestamps are compared as text, not as instants, so a time with an offset sorts by its
    // digits. Ties keep the order of files, then of lines.
    std::stable_sort(out.begin(), out.end(),
                     [](const UsageEntry& a, const UsageEntry& b) { return a.timestamp < b.timestamp; });
    return out;
}

// ---- fixture helpers --------------------------------------------------------------------------

std::string assistant(const std::string& ts, const std::string& id, const std::string& req, std::uint64_t in,
                      std::uint64_t out, const std::string& extra = "",
                      const std::string& model = "claude-sonnet-4-5") {
    // The }} closes usage and message, so requestId and extra land on the outer object. extra is
    // pasted in raw and has to begin with a comma. The result ends in a line break, so calls can
    // be joined into one file.
    std::string line = R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":")" + id + R"(","model":")" +
                       model + R"(","usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
                       std::to_string(out) + "}}";
    // An empty req leaves requestId out altogether, which makes a line that can never be a
    // duplicate.
    if (!req.empty()) line += R"(,"requestId":")" + req + "\"";
    return line + extra + "}\n";
}

// Lines at the edges of the format: each must count, or not, exactly as the plain reading decides.
std::string odd_lines() {
    return R"({"timestamp":"2025-01-01T00:00:00Z","message":{"model":"claude-opus-4","usage":{"input_tokens":-0,"output_tokens":7}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:01Z","message":{"usage":{"input_tokens":1.0}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:02Z","message":{"usage":{"input_tokens":-1,"output_tokens":3}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:03Z","message":{"usage":{"input_tokens":18446744073709551616}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:04Z","message":{"usage":{"input_tokens":5}},"extra":[1,2}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:05Z","message":{"usage":{"input_tokens":5}}} trailing)"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:06Z","message":{"usage":{"input_tokens":5}},"x":"\ud800"})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:07Z","message":{"usage":{"input_tokens":5}},"x":nul})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:08Z","message":{"usage":{"input_tokens":5}},"x":01})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:09Z","message":{"usage":{"input_tokens":5,"input_tokens":-1}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:10Z","message":{"usage":{"input_tokens":-1,"input_tokens":6}}})"
           "\n"
           R"({"timestamp":5,"timestamp":"2025-01-01T00:00:11Z","message":{"usage":{"output_tokens":1}}})"
           "\n"
           R"({"\u0074imestamp":"2025-01-01T00:00:12Z","message":{"usage":{"output_tokens":2}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:13Z","message":null,"requestId":"r","cwd":"/odd"})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:14Z","message":{"usage":null}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:15Z","sessionId":7,"message":{"usage":{"output_tokens":1}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:16Z","costUSD":"1","message":{"usage":{"output_tokens":1}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:17Z","costUSD":1e400,"message":{"usage":{"output_tokens":1}}})"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:18Z","costUSD":2,"message":["id9","claude-haiku-4",[1,2,3,4]],"requestId":"q"})"
           "\n"
           R"(["2025-01-01T00:00:19Z",{"model":"claude-sonnet-4","usage":{"output_tokens":9}},"S",null,null,"/arr"])"
           "\n"
           R"(["2025-01-01T00:00:20Z",{"usage":{"output_tokens":9}},"S",null,null])"
           "\n"
           R"({"timestamp":"2025-01-01T00:00:21Z","message":{"usage":[1,2,3]}})"
           "\n"
           "{\"timestamp\":\"2025-01-01T00:00:22Z\",\"message\":{\"usage\":{\"output_tokens\":4}},\"x\":\"a\tb\"}\n"
           "  \t \r\n\r\n"
           "{\"timestamp\":\"2025-01-01T00:00:23Z\",\"message\":{\"usage\":{\"output_tokens\":4}}}\r\n"
           R"({"timestamp":"2025-01-01T00:00:24Z","message":{"usage":{"output_tokens":4}},"deep":)" +
           std::string(130, '[') + std::string(130, ']') + "}\n" +
           R"({"timestamp":"2025-01-01T00:00:25Z","message":{"usage":{"output_tokens":4}},"deep":)" +
           std::string(100, '[') + std::string(100, ']') + "}\n" +
           R"({"timestamp":null,"cwd":5,"message":{"usage":{"output_tokens":1}}})"
           "\n" +
           R"({"timestamp":"2025-01-01T00:00:26Z","message":{"model":"claude-opus-4","id":"k","usage":{"output_tokens":1}},"requestId":"r"})"
           "\n" +
           R"({"timestamp":"2025-01-01T00:00:27Z","message":{"model":"claude-opus-4","id":"k","usage":{"output_tokens":2}},"requestId":"r"})"
           "\n" +
           // equal in their first 24 bytes, in reverse order
           R"({"timestamp":"2025-01-01T00:00:29.000000002Z","message":{"usage":{"output_tokens":1}}})"
           "\n" +
           R"({"timestamp":"2025-01-01T00:00:29.000000001Z","message":{"usage":{"output_tokens":2}}})"
           "\n" +
           R"({"timestamp":"2025-01-01T00:00:29.0000000","message":{"usage":{"output_tokens":3}}})"
           "\n" +
           "\xEF\xBB\xBF"
           R"({"timestamp":"2025-01-01T00:00:30Z","message":{"usage":{"output_tokens":1}}})"
           "\n" +
           R"(5)"
           "\n"
           R"("text")"
           "\n"
           "not json\n" +
           R"({"timestamp":"2025-01-01T00:00:28Z","message":{"usage":{"output_tokens":1}}})";  // no final line break
}

class UsageTest : public ::testing::Test {
protected:
    TempHome home_;
    // Optional so that TearDown can put TZ back before it calls tzset, rather than at the member's
    // destruction.
    std::optional<ScopedEnv> tz_;
    void SetUp() override {
        tz_.emplace("TZ", "Asia/Tokyo");  // UTC+9 all year
        // The C library keeps the zone it read last, so tzset has to follow each change of the
        // variable.
        tzset();
    }
    void TearDown() override {
        // The order matters: with tzset first, Tokyo would carry over into later tests.
        tz_.reset();
        tzset();
    }
    fs::path projects() const { return home_.claude_dir() / "projects"; }
    // Writes the whole file anew, so an append in a test is the old text given again with new
    // lines after it.
    void file(const std::string& rel, const std::string& content) { write_file(projects() / rel, content); }
    // Goes through the scans kept from earlier calls; detail::forget_scans is what clears them.
    std::vector<UsageEntry> collect() { return collect_usage_entries(home_.claude_dir()); }
    // Gives usage_stats its today, so the day ranges do not depend on the clock.
    static std::int64_t day(int y, unsigned m, unsigned d) { return detail::days_from_civil(y, m, d); }
};

// ---- prices -----------------------------------------------------------------------------------

TEST(UsagePrice, RowsFollowTheNormalisedName) {
    // In each priced row a cache write costs 1.25 times the input price and a cache read a tenth
    // of it: 15 gives 18.75 and 1.5. Opus 4.1 costs 15 where opus 4 and 4.5 cost 5. A name without
    // a row gives known false and zero prices.
    struct Case {
        const char* model;
        double input, output, write, read;
        bool known;
    } cases[] = {
        {"claude-opus-4-1-20250805", 15, 75, 18.75, 1.5, true},
        {"claude-opus-4-20250514", 5, 25, 6.25, 0.5, true},
        {"Claude-Opus-4.5", 5, 25, 6.25, 0.5, true},
        {"anthropic.claude-sonnet-4-5-v1:0", 3, 15, 3.75, 0.3, true},
        {"claude-haiku-4-5@20251001", 1, 5, 1.25, 0.1, true},
        {"claude-3-5-haiku-20241022", 1, 5, 1.25, 0.1, true},
        {"claude-sonnet-4-1", 3, 15, 3.75, 0.3, true},         // "4-1" only matters for opus
        {"claude-sonnet-4@opus-4-5", 3, 15, 3.75, 0.3, true},  // cut at the at sign first
        {"gpt-5", 0, 0, 0, 0, false},
        {"unknown", 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        // Case, prefixes, dates and version suffixes must not change the row:
        // claude-haiku-4-5@20251001 and claude-3-5-haiku-20241022 are priced alike.
        ModelPrice p = model_price(c.model);
        EXPECT_EQ(p.known, c.known) << c.model;
        EXPECT_EQ(p.input, c.input) << c.model;
        EXPECT_EQ(p.output, c.output) << c.model;
        EXPECT_EQ(p.cache_write, c.write) << c.model;
        // Compared exactly, so a price has to be the same double as the literal: 3 * 0.1 gives
        // 0.30000000000000004 and would fail against 0.3.
        EXPECT_EQ(p.cache_read, c.read) << c.model;
    }
}

TEST_F(UsageTest, CostFromPricesOrFromTheLine) {
    file(
        "p/s.jsonl",
        R"({"timestamp":"2025-03-01T10:00:00Z","requestId":"r1","message":{"id":"m1","model":"claude-opus-4-1","usage":{"input_tokens":1000,"output_tokens":2000,"cache_creation_input_tokens":3000,"cache_read_input_tokens":4000}}})"
        "\n"
        R"({"timestamp":"2025-03-01T10:00:01Z","costUSD":0.0,"message":{"model":"claude-opus-4-5","usage":{"output_tokens":10}}})"
        "\n"
        R"({"timestamp":"2025-03-01T10:00:02Z","message":{"model":"gpt-5","usage":{"output_tokens":10}}})"
        "\n"
        R"({"timestamp":"2025-03-01T10:00:03Z","message":{"usage":{"output_tokens":10}}})"
        "\n");
    auto e = collect();
    ASSERT_EQ(e.size(), 4u);
    // 0.015 + 0.15 + 0.05625 + 0.006, which is 0.22725; the terms stand in the order of
    // reference_collect's sum.
    EXPECT_EQ(e[0].cost, 1000 * 15 / 1e6 + 2000 * 75 / 1e6 + 3000 * 18.75 / 1e6 + 4000 * 1.5 / 1e6);
    // The line's own 0.0 stands; from prices it would be 10 * 25 / 1e6, or 0.00025.
    EXPECT_EQ(e[1].cost, 0.0);
    // gpt-5 has no price, so the entry is kept with its tokens and costs nothing.
    EXPECT_EQ(e[2].cost, 0.0);
    EXPECT_EQ(e[3].model, "unknown");
    EXPECT_EQ(e[3].cost, 0.0);
}

// ---- duplicates and fallbacks ------------------------------------------------------------------

TEST_F(UsageTest, DuplicatesCountOnceFromTheEarliestFile) {
    // The resumed copy starts earlier, so the shared line is counted from it (its cwd shows which).
    std::string shared = assistant("2025-03-02T00:00:00Z", "m1", "r1", 10, 20);
    // a.jsonl comes first by name, but its smallest timestamp is 12:00 against 08:00 in b.jsonl,
    // so b.jsonl is read first and the shared line carries /w/early.
    file("p/a.jsonl", R"({"timestamp":"2025-03-01T12:00:00Z","cwd":"/w/late"})"
                      "\n" +
                          shared);
    file("p/b.jsonl",
         R"({"timestamp":"2025-03-01T08:00:00Z","cwd":"/w/early"})"
         "\n" +
             shared +
             // same id without requestId: never a duplicate
             assistant("2025-03-03T00:00:00Z", "m2", "", 1, 1) + assistant("2025-03-03T00:00:01Z", "m2", "", 1, 1) +
             // no usage, then zero usage: neither counts, but each claims its key
             R"({"timestamp":"2025-03-04T00:00:00Z","requestId":"r3","message":{"id":"m3"}})"
             "\n" +
             assistant("2025-03-04T00:00:01Z", "m3", "r3", 5, 5) + assistant("2025-03-05T00:00:00Z", "m4", "r4", 0, 0) +
             assistant("2025-03-05T00:00:01Z", "m4", "r4", 5, 5) +
             // the key is the joined text
             assistant("2025-03-06T00:00:00Z", "a:b", "c", 1, 0) + assistant("2025-03-06T00:00:01Z", "a", "b:c", 1, 0));
    auto e = collect();
    // One shared line, two m2 lines without a request id, and one of the pair whose key is a:b:c.
    // m3 and m4 give none, since their first lines take the keys and count nothing.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].timestamp, "2025-03-02T00:00:00Z");
    EXPECT_EQ(e[0].project_path, "/w/early");
    EXPECT_EQ(e[1].timestamp, "2025-03-03T00:00:00Z");
    EXPECT_EQ(e[2].timestamp, "2025-03-03T00:00:01Z");
    EXPECT_EQ(e[3].timestamp, "2025-03-06T00:00:00Z");
    EXPECT_EQ(collect(), reference_collect(home_.claude_dir()));
}

TEST_F(UsageTest, CwdAndSessionFallbacks) {
    // The cwd first appears on the second line, so the entry above it falls back to the folder
    // name and those below take /w/proj; /w/other comes too late to change that.
    file("-w-proj/s1.jsonl", assistant("2025-03-01T00:00:00Z", "m1", "r1", 1, 1) +
                                 R"({"type":"user","cwd":"/w/proj","timestamp":"2025-03-01T00:00:01Z"})"
                                 "\n" +
                                 assistant("2025-03-01T00:00:02Z", "m2", "r2", 1, 1, R"(,"sessionId":"S")") +
                                 R"({"cwd":"/w/other"})"
                                 "\n" +
                                 assistant("2025-03-01T00:00:03Z", "m3", "r3", 1, 1));
    // With no cwd here, the project is the top folder, but the session is the direct parent,
    // subagents.
    file("-w-proj/s1/subagents/agent-1.jsonl", assistant("2025-03-01T00:00:04Z", "m4", "r4", 1, 1));
    file("loose.jsonl", assistant("2025-03-01T00:00:05Z", "m5", "r5", 1, 1));  // directly in projects: ignored
    // The extension is matched with its case, so m6 is missing from the four entries.
    file("-w-proj/notes.JSONL", assistant("2025-03-01T00:00:06Z", "m6", "r6", 1, 1));
    auto e = collect();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].project_path, "-w-proj");
    EXPECT_EQ(e[0].session_id, "-w-proj");
    EXPECT_EQ(e[1].project_path, "/w/proj");
    EXPECT_EQ(e[1].session_id, "S");
    EXPECT_EQ(e[2].project_path, "/w/proj");
    EXPECT_EQ(e[3].project_path, "-w-proj");
    EXPECT_EQ(e[3].session_id, "subagents");
}

// ---- dates (TZ fixed to UTC+9) ----------------------------------------------------------------

TEST_F(UsageTest, UsageStatsDaysAndTotals) {
    // 20:00 UTC is 05:00 the next day in Tokyo and 14:00 UTC is 23:00 the same day, so two entries
    // of one UTC day fall on two local days. The third timestamp has a date but no readable time.
    file(
        "p/s.jsonl",
        // 2025-03-01 20:00 UTC is 2025-03-02 in Tokyo
        assistant("2025-03-01T20:00:00Z", "m1", "r1", 10, 20, R"(,"cwd":"/Users/a/demo","sessionId":"S1")") +
            assistant("2025-03-01T14:00:00Z", "m2", "r2", 1, 2, R"(,"sessionId":"S1")") +
            R"({"timestamp":"2025-02-27Tnoon","message":{"model":"m","usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":1000}}})"
            "\n");
    auto all = usage_stats(home_.claude_dir(), std::nullopt, day(2025, 3, 2));
    // Goes up once per entry: the first two share S1 and still 3 is expected. In
    // usage_by_date_range two entries of one session give 1.
    EXPECT_EQ(all.total_sessions, 3u);
    // 30 + 3 + 1030, the last with its 1000 cache reads.
    EXPECT_EQ(all.total_tokens, 1063u);
    ASSERT_EQ(all.by_date.size(), 3u);
    EXPECT_EQ(all.by_date[0].date, "2025-03-02");
    EXPECT_EQ(all.by_date[1].date, "2025-03-01");
    EXPECT_EQ(all.by_date[2].date, "2025-02-27");  // the text before "T"
    EXPECT_EQ(all.by_date[2].total_tokens, 1030u);
    auto model_m = std::find_if(all.by_model.begin(), all.by_model.end(), [](auto& m) { return m.model == "m"; });
    ASSERT_NE(model_m, all.by_model.end());
    EXPECT_EQ(model_m->total_tokens, 30u);  // cache counts excluded
    EXPECT_EQ(model_m->total_cost, 0.0);

    // 0 days back from 2 March leaves just that local day, so only the entry at 05:00 Tokyo time
    // stays.
    auto today = usage_stats(home_.claude_dir(), 0u, day(2025, 3, 2));
    EXPECT_EQ(today.total_sessions, 1u);
    EXPECT_EQ(today.total_tokens, 30u);
    ASSERT_EQ(today.by_project.size(), 1u);
    EXPECT_EQ(today.by_project[0].project_name, "demo");
    // 4000000000 is more than a signed 32-bit integer holds, so the day arithmetic must cope with
    // a start far in the past. Both dated entries are in range; the undated one counts only when
    // no range is given.
    auto huge = usage_stats(home_.claude_dir(), 4000000000u, day(2025, 3, 2));
    EXPECT_EQ(huge.total_sessions, 2u);  // undated entry dropped, no crash
}

TEST_F(UsageTest, DateRangeAndSessionFilters) {
    // Counts of 1, 2, 4 and 8 make each sum name its entries: 6 can only be 2 + 4. The model
    // passed in extra lands beside message, not inside it.
    file("-p/s.jsonl",
         assistant("2025-03-01T14:59:59Z", "m1", "r1", 1, 0, R"(,"sessionId":"A")") +      // local 03-01 23:59
             assistant("2025-03-01T15:00:00Z", "m2", "r2", 2, 0, R"(,"sessionId":"A")") +  // local 03-02 00:00
             assistant("2025-03-02T01:00:00Z", "m3", "r3", 4, 0, R"(,"sessionId":"A","model":"x")") +
             R"({"timestamp":"bad","sessionId":"B","message":{"usage":{"input_tokens":8}}})"
             "\n");
    // The third row's start is 16:30 on 2 March in Tokyo; converted to that day it would give 6,
    // so 7 shows that the date as written is used. Its end shows that month and day need no
    // leading zeros. An end before the start gives an empty answer, not an error.
    struct Case {
        const char* start;
        const char* end;
        std::uint64_t tokens, sessions;
    } cases[] = {
        {"2025-03-01", "2025-03-01", 1, 1},
        {"2025-03-02", "2025-03-02", 6, 1},
        {"2025-03-01T23:30:00-08:00", "2025-3-2", 7, 1},  // the bound's own calendar date
        {"2025-03-03", "2025-03-01", 0, 0},
    };
    for (const auto& c : cases) {
        auto s = usage_by_date_range(home_.claude_dir(), c.start, c.end);
        EXPECT_EQ(s.total_tokens, c.tokens) << c.start;
        // Distinct sessions are counted: the entries with 2 and 4 tokens both belong to A and give
        // 1.
        EXPECT_EQ(s.total_sessions, c.sessions) << c.start;
        if (c.tokens == 0) {
            EXPECT_TRUE(s.by_model.empty() && s.by_date.empty() && s.by_project.empty());
        }
    }

    // Two bounds in the compact form filter: 2 + 4, plus 8 for the undated entry, gives 14. A
    // since on its own, or bounds with dashes, leave the whole 15.
    struct SessionCase {
        std::optional<std::string> since, until, order;
        std::uint64_t tokens;
    } scases[] = {
        {"20250302", "20250302", std::nullopt, 14},  // undated entry kept
        {"20250302", std::nullopt, std::nullopt, 15},
        {"2025-03-02", "2025-03-02", "asc", 15},
    };
    for (const auto& c : scases) {
        auto list = session_stats(home_.claude_dir(), c.since, c.until, c.order);
        std::uint64_t tokens = 0;
        for (auto& p : list) tokens += p.total_tokens;
        EXPECT_EQ(tokens, c.tokens);
    }
}

TEST_F(UsageTest, SessionStatsOrder) {
    // A million input tokens cost 15 on opus 4.1 and 1 on haiku. Both lines have the same
    // timestamp, so time cannot decide the order.
    file("a/s.jsonl", assistant("2025-03-01T00:00:00Z", "m1", "r1", 1000000, 0, "", "claude-opus-4-1"));
    file("b/s.jsonl", assistant("2025-03-01T00:00:00Z", "m2", "r2", 1000000, 0, "", "claude-haiku-4-5"));
    // The exact text asc puts the cheapest first; ASC gets the same order, dearest first, as no
    // order at all.
    for (auto [order, first] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"asc", "b"}, {"ASC", "a"}, {std::nullopt, "a"}, {"desc", "a"}}) {
        auto list = session_stats(home_.claude_dir(), std::nullopt, std::nullopt, order);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].project_path, first) << order.value_or("(none)");
    }
}

TEST_F(UsageTest, DateRangeParseErrors) {
    // The first row is wrong at both ends and the message names the start, so the start is parsed
    // first. 30 February fails although its digits are well formed, and a time without an offset
    // is refused.
    struct Case {
        const char* start;
        const char* end;
        const char* message;
    } cases[] = {
        {"01/03/2025", "also/bad", "Invalid start date: input contains invalid characters"},
        {"2025-03", "2025-03-02", "Invalid start date: premature end of input"},
        {"2025-03-01", "2025-03-02T10:00:00", "Invalid end date: premature end of input"},
        {"2025-02-30", "2025-03-02", "Invalid start date: premature end of input"},
        {"2025-03-01", "2025-03-01T10:00:00Z junk", "Invalid end date: trailing input"},
    };
    for (const auto& c : cases) {
        try {
            usage_by_date_range(home_.claude_dir(), c.start, c.end);
            // Reached only if the call returns; an exception of another type passes the catch and
            // fails the test by itself.
            ADD_FAILURE() << c.start << " " << c.end;
        } catch (const varnel::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// ---- the parallel scan against the plain reading ------------------------------------------------

TEST_F(UsageTest, ScanMatchesAPlainReading) {
    // A session recorded from the real CLI.
    fs::create_directories(projects() / "-tmp-realcli-proj");
    // The target folder is made just before, as fs::copy does not create missing parents.
    fs::copy(varnel::testing::source_path("tests/fixtures/real-cli/claude/home/.claude/projects/-tmp-realcli-proj/"
                                          "333feb81-3824-4ebe-a481-0b2c590c3dd9.jsonl"),
             projects() / "-tmp-realcli-proj" / "333feb81-3824-4ebe-a481-0b2c590c3dd9.jsonl");

    file("-odd/one.jsonl", odd_lines());
    // The first line is well formed, but the 0xff byte after it makes the plain reading drop the
    // file, so the scan must drop all of it too.
    file("-odd/bad-utf8.jsonl", assistant("2025-01-01T00:00:30Z", "u1", "u2", 1, 1) + "\xff\n");

    // Many sessions with keys shared between files, enough to split the duplicate check in shards.
    std::mt19937 gen(7);
    // The seed is fixed so that a failure can be repeated. Both readers work on the same written
    // files, so the order in which a compiler evaluates the draws within one call does not affect
    // the comparison.
    auto rng = [&gen] { return static_cast<unsigned>(gen()); };
    const char* models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5", "gpt-5"};
    // 60 files of 150 lines draw 9000 keys from 7000, so many keys fall in more than one file and
    // the order of the files decides which copy counts.
    for (int f = 0; f < 60; ++f) {
        std::string text = R"({"type":"summary","leafUuid":"x"})"
                           "\n";
        for (int i = 0; i < 150; ++i) {
            int key = static_cast<int>(rng() % 7000);
            char ts[64];
            // Mostly the CLI's form; also ties, other fraction lengths and offsets (texts both
            // shorter and longer than 24 bytes).
            const char* forms[] = {"2025-%02u-%02uT%02u:%02u:%02u.%03uZ", "2025-%02u-%02uT%02u:%02u:%02u.%03u123456Z",
                                   "2025-%02u-%02uT%02u:%02u:%02u+0%01u:00", "2025-06-01T00:00:00.000Z"};
            // Seven in ten take the first form, the rest spread over the other three. The last
            // form has no place for the values, which snprintf then ignores, so its lines all tie.
            unsigned form = rng() % 10 < 7 ? 0 : 1 + rng() % 3;
            // Days stop at 28, which each month has. The offset form prints a single digit after
            // +0, so its last value is kept below 10.
            std::snprintf(ts, sizeof ts, forms[form], 1 + rng() % 12, 1 + rng() % 28, rng() % 24, rng() % 60,
                          rng() % 60, rng() % (form == 2 ? 10 : 1000));
            // Three assistant lines come before the cwd, so a file has lines on both sides of the
            // fallback to its folder.
            if (i == 3)
                text += R"({"type":"user","cwd":"/w/p)" + std::to_string(f % 5) + R"(","timestamp":")" + ts + "\"}\n";
            // The request id follows from the key, so equal message ids bring equal request ids
            // and repeat as a pair. Every second line has no sessionId and falls back to the
            // folder.
            text +=
                assistant(ts, "msg_" + std::to_string(key), "req_" + std::to_string(key % 3000), rng() % 5000,
                          rng() % 900, i % 2 ? R"(,"sessionId":"s)" + std::to_string(f) + "\"" : "", models[rng() % 4]);
        }
        file("-w-p" + std::to_string(f % 5) + "/" + std::to_string(f) + ".jsonl", text);
    }

    auto fast = collect();
    auto plain = reference_collect(home_.claude_dir());
    // Must come before the loop, which indexes plain by the length of fast.
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t i = 0; i < fast.size(); ++i)
        ASSERT_EQ(json(varnel::support::json::write(fast[i])), json(varnel::support::json::write(plain[i]))) << i;
    // Guards against two readers that agree on next to nothing: 9000 draws from 7000 keys leave
    // about 5000 distinct ones.
    EXPECT_GT(fast.size(), 4000u);
}

// Files scanned by an earlier call are kept; after a file changes, appears or goes away (and when
// nothing changed) the answer is what a full scan and a plain reading give.
TEST_F(UsageTest, KeptScansGiveTheAnswerOfAFullScan) {
    // Line i carries key i % 90. Files start ten apart with 40 lines, so neighbours share keys:
    // file 0 holds 0 to 39 and file 1 holds 10 to 49. The output count is 3 + f, so a key counted
    // from the wrong file shows in the entry.
    auto session = [](int f, int from, int count, const std::string& extra = "") {
        std::string text;
        for (int i = from; i < from + count; ++i) {
            char ts[40];
            // The month turns with i and f, so a file's lines are not in order of time and its
            // smallest timestamp need not be on its first line.
            std::snprintf(ts, sizeof ts, "2025-%02d-%02dT%02d:00:00.000Z", 1 + (i * 7 + f) % 12, 1 + i % 28, i % 24);
            text += assistant(ts, "msg_" + std::to_string(i % 90), "req_" + std::to_string(i % 90), 10 + i, 3 + f,
                              R"(,"sessionId":"s)" + std::to_string(f) + "\"", "claude-sonnet-4-5-20250929");
        }
        return text + extra;
    };
    for (int f = 0; f < 12; ++f)
        file("-w-p" + std::to_string(f % 3) + "/" + std::to_string(f) + ".jsonl", session(f, f * 10, 40));

    // Compares the answer from kept scans, that of a full scan after forget_scans, and the plain
    // reading. The kept one has to be taken first, as forgetting empties the cache. A failed
    // ASSERT leaves only this lambda, so later steps still run, but without the refill at its end.
    auto check = [&](const char* step) {
        const auto kept = collect();
        const auto stats_kept =
            json(varnel::support::json::write(usage_stats(home_.claude_dir(), std::nullopt, day(2025, 6, 1))));
        detail::forget_scans();
        const auto full = collect();
        const auto stats_full =
            json(varnel::support::json::write(usage_stats(home_.claude_dir(), std::nullopt, day(2025, 6, 1))));
        const auto plain = reference_collect(home_.claude_dir());
        ASSERT_EQ(kept.size(), full.size()) << step;
        ASSERT_EQ(full.size(), plain.size()) << step;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            ASSERT_EQ(json(varnel::support::json::write(kept[i])), json(varnel::support::json::write(full[i])))
                << step << i;
            ASSERT_EQ(json(varnel::support::json::write(full[i])), json(varnel::support::json::write(plain[i])))
                << step << i;
        }
        EXPECT_EQ(stats_kept, stats_full) << step;
        collect();  // the cache holds every file again for the next step
    };
    // Folders last changed long ago: their kept listings are used again, and the files in them are
    // still looked at (appending to a file leaves its folder's time as it was).
    for (const auto& e : fs::recursive_directory_iterator(projects()))
        if (e.is_directory()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Fills the cache before the first check; without it the kept answer there would itself come
    // from a full scan.
    collect();
    check("unchanged");
    // Lines appended, as a running CLI writes them: with keys of their own, with a key an earlier
    // file holds, with a key a later file holds, and one older than the file's first line.
    const std::string own = session(4, 40, 40);
    // own is the text file 4 was first given, 40 lines from i = 40, so the old bytes stay as a
    // prefix and this is an append.
    file("-w-p1/4.jsonl", own + assistant("2025-12-30T00:00:00.000Z", "own_1", "own_1", 5, 7));
    check("appended, own key");
    // Key 5 is in file 0, whose timestamps begin on 1 January at 00:00 and rank it first, so the
    // appended copy must not count.
    file("-w-p1/4.jsonl", own + assistant("2025-12-30T00:00:00.000Z", "own_1", "own_1", 5, 7) +
                              assistant("2025-12-30T00:00:01.000Z", "msg_5", "req_5", 6, 8));
    check("appended, a key of an earlier file");
    // File 4 itself stops at key 79, while files 5 to 8 hold 89.
    file("-w-p1/4.jsonl", own + assistant("2025-12-30T00:00:02.000Z", "msg_89", "req_89", 6, 8));
    check("appended, a key of a later file");
    // A 2024 timestamp takes the file ahead of the others, which are all dated 2025, so it is now
    // read first and wins the keys it shares, though a single line was added.
    file("-w-p1/4.jsonl", own + assistant("2024-01-01T00:00:00.000Z", "own_2", "own_2", 1, 1));
    check("appended, older than the first line");
    // Timestamps of other forms than the CLI's, beside and tying with the CLI's own.
    file("-w-p1/4.jsonl", own + assistant("2025-12-30T00:00:00Z", "own_3", "own_3", 1, 2) +
                              assistant("2025-12-30T00:00:00.000+00:00", "own_4", "own_4", 1, 2) +
                              assistant("2025-12-30T00:00:00.000Z", "own_5", "own_5", 1, 2));
    // One instant in three texts. They sort by character, where + comes before Z and a point
    // before both Z and digits' end: own_4, own_5, own_3.
    check("appended, timestamps of other forms");
    // Keys alike but for their length or their characters; a file's later line of its own key.
    file("-w-p1/4.jsonl", own + assistant("2025-12-31T00:00:00.000Z", "a", "b", 1, 1) +
                              assistant("2025-12-31T00:00:01.000Z", "a", "bA", 1, 1) +
                              assistant("2025-12-31T00:00:02.000Z", "a", "bAA", 1, 1) +
                              assistant("2025-12-31T00:00:03.000Z", "m-1", "r.1", 1, 1) +
                              assistant("2025-12-31T00:00:04.000Z", "m-1", "r.1", 9, 9) +
                              assistant("2025-12-31T00:00:05.000Z", "m\u00e9", "r", 1, 1) +
                              assistant("2025-12-31T00:00:06.000Z", "own_z", "own_z", 0, 0) +
                              assistant("2025-12-31T00:00:07.000Z", "own_z", "own_z", 4, 4));
    // b, bA and bAA give three keys with a common start. The second m-1 line and the second own_z
    // line repeat a claimed key, the latter claimed by a line with zero counts.
    check("appended, keys alike");
    // A line that counts nothing holds a key a later file counts: that line stops counting.
    file("-w-p0/0.jsonl", session(0, 0, 40) + assistant("2025-12-31T00:00:08.000Z", "msg_60", "req_60", 0, 0));
    // File 0 is read first, so its zero line claims key 60 ahead of the files that hold it with
    // usage. An entry must vanish from a file that did not itself change.
    check("appended, a key without usage");
    // Many keys that go away again: the kept key texts are dropped.
    std::string many;
    for (int i = 0; i < 6000; ++i)
        many += assistant("2025-07-01T00:00:00.000Z", "many_" + std::to_string(i), "r", 1, 1);
    file("-w-p2/many.jsonl", many);
    check("many keys added");
    fs::remove(projects() / "-w-p2" / "many.jsonl");
    check("many keys removed");
    // Ten of 40 lines are left, i from 90 to 99, which are keys 0 to 9.
    file("-w-p0/9.jsonl", session(9, 90, 10));  // lines cut: keys it counted held elsewhere or gone
    check("cut");
    file("-w-p0/late.jsonl", assistant("2026-01-01T00:00:00.000Z", "late_1", "late_1", 2, 2) +
                                 assistant("2026-01-01T00:00:01.000Z", "msg_3", "req_3", 2, 2));
    check("added, later than every file");
    fs::remove(projects() / "-w-p0" / "late.jsonl");
    check("removed, its own keys");
    file("-w-p1/4.jsonl", session(4, 500, 60));  // other lines, other size
    check("changed");
    // Both versions have 60 lines, ten keys of one digit and input counts of three digits, so
    // their sizes are equal and size alone cannot show the change.
    file("-w-p1/4.jsonl", session(4, 600, 60));  // same size, other lines
    check("changed, same size");
    file("-w-p2/new.jsonl", session(20, 0, 30));  // earliest lines: now the first copy of shared keys
    check("added");
    fs::remove(projects() / "-w-p0" / "3.jsonl");
    check("removed");
    fs::remove_all(projects() / "-w-p2");
    check("project removed");
    {
        // The files stay as they are and only the zone moves, so days worked out for Tokyo must
        // not be used again for New York.
        ScopedEnv tz("TZ", "America/New_York");
        tzset();
        check("other time zone");
    }
    // The end of the block has put Tokyo back in TZ; this makes the C library read it before the
    // last check.
    tzset();
    check("zone back");
}

// Files read in windows: one larger than a window gives what a plain reading gives; a long NUL
// run (what a crash can leave) or a line over the cap is passed over and the lines after it count.
TEST_F(UsageTest, LargeAndHostileFilesAreReadInBoundedMemory) {
    // Grows to 20 MiB by size, not by count. Each line has its own key and counts above zero, so
    // none may go missing, and padding of 0 to 499 characters varies the line lengths.
    std::string big;
    for (int i = 0; big.size() < (std::size_t{20} << 20); ++i) {
        char ts[40];
        std::snprintf(ts, sizeof ts, "2025-03-%02dT%02d:%02d:00.000Z", 1 + i % 28, i % 24, i % 60);
        big += assistant(ts, "m" + std::to_string(i), "r" + std::to_string(i), 1 + i % 7, 2,
                         R"(,"pad":")" + std::string(static_cast<std::size_t>(i % 500), 'p') + "\"");
    }
    file("-w-big/big.jsonl", big);
    auto fast = collect();
    auto plain = reference_collect(home_.claude_dir());
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i], plain[i]) << i;
    const std::size_t before = fast.size();

    // Writes head, a stretch of NUL bytes and tail without holding the stretch in memory. tail may
    // be empty: pwrite then returns 0, which matches its size.
    auto with_nul_run = [&](const std::string& rel, const std::string& head, std::size_t run, const std::string& tail) {
        const fs::path p = projects() / rel;
        fs::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + run)), 0);  // a hole reads as NUL bytes
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + run)),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    };
    // 400 MiB, but made as a hole, so it takes up hardly any disk where the file system supports
    // sparse files.
    const std::size_t run = std::size_t{400} << 20;
    with_nul_run("-w-bad/nul-end.jsonl", assistant("2024-01-01T00:00:00Z", "a1", "q1", 1, 1), run, "");
    // The line break that opens tail ends the line the NULs belong to; without it a3 would be part
    // of that line.
    with_nul_run("-w-bad/nul-mid.jsonl", assistant("2024-01-02T00:00:00Z", "a2", "q2", 1, 1), run,
                 "\n" + assistant("2024-01-03T00:00:00Z", "a3", "q3", 1, 1));
    file("-w-bad/long.jsonl", assistant("2024-01-04T00:00:00Z", "a4", "q4", 1, 1) +
                                  std::string((std::size_t{65} << 20), 'z') + "\n" +
                                  assistant("2024-01-05T00:00:00Z", "a5", "q5", 1, 1));
    auto all = collect();
    // One line from nul-end and two each from nul-mid and long. All are dated 2024, so they sort
    // ahead of the 2025 entries and take indexes 0 to 4.
    ASSERT_EQ(all.size(), before + 5);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(all[static_cast<std::size_t>(k)].timestamp, "2024-01-0" + std::to_string(k + 1) + "T00:00:00Z");
}

// Both builds of the line scanner see the same lines the same way.
struct RecordingSink final : detail::LineSink {
    std::vector<std::string> seen;
    // Turns the fields into one text, states as numbers, so that a difference can be read in a
    // failed comparison. The texts are copied during the call, so the record does not depend on
    // the scanner's buffers. std::to_string keeps six decimals of the cost.
    static std::string show(const detail::LineInfo& l) {
        auto t = [](const detail::OptText& o) {
            return std::to_string(int(o.state)) + ":" + std::string(o.text) + "|";
        };
        return std::to_string(l.has_generic_timestamp) + std::to_string(l.has_generic_cwd) + t(l.timestamp) + t(l.cwd) +
               t(l.session_id) + t(l.request_id) + std::to_string(int(l.cost_state)) + ":" +
               std::to_string(l.cost_usd) + "|" + std::to_string(int(l.message)) + t(l.message_id) + t(l.model) +
               std::to_string(int(l.usage)) + ":" + std::to_string(l.counts[0]) + "," + std::to_string(l.counts[1]) +
               "," + std::to_string(l.counts[2]) + "," + std::to_string(l.counts[3]);
    }
    bool wants(const detail::LineInfo& l) override {
        // wants and take write to one list, so the order of the calls is compared as well as their
        // content.
        seen.push_back("wants " + show(l));
        return true;
    }
    void take(const detail::LineInfo& l) override { seen.push_back("take " + show(l)); }
};

TEST(UsageLineScanner, BothBuildsAgree) {
    // Without AVX2 the Haswell build could stop on an illegal instruction, so this comes before
    // that scanner is made.
    if (!detail::haswell_supported()) GTEST_SKIP() << "no AVX2";
    std::string text = odd_lines();
    text.append(detail::kScanPadding, '\0');
    // Leaves the padding out of the text to scan, while scan is also told the full size. The last
    // odd line has no line break, so it ends right at the padding.
    std::size_t len = text.size() - detail::kScanPadding;
    RecordingSink fast, portable;
    detail::make_haswell_line_scanner()->scan(text.data(), len, text.size(), fast);
    detail::make_generic_line_scanner()->scan(text.data(), len, text.size(), portable);
    EXPECT_EQ(fast.seen, portable.seen);
    // Two empty lists would be equal too; this makes sure that lines were seen.
    EXPECT_GT(fast.seen.size(), 40u);
}

// ---- through the command frame ------------------------------------------------------------------

TEST_F(UsageTest, CommandsAnswerThroughTheirHandlers) {
    file("p/s.jsonl", assistant("2025-03-01T00:00:00Z", "m1", "r1", 1, 2, R"(,"cwd":"/w/p")"));
    varnel::shell::App app;
    // Makes a new Call on the shared App each time. A name without a handler throws here, before
    // the null pointer could be followed.
    auto call = [&](const char* name, json args) {
        const auto* h = varnel::shell::find_handler(name);
        if (!h) throw std::runtime_error(std::string("no handler ") + name);
        varnel::shell::Call c(name, app, "main", std::move(args), false);
        return (*h)(c);
    };
    varnel::ojson stats = call("get_usage_stats", json::object());
    // ojson keeps keys in the order they were written, which the first key shows; a plain json
    // sorts them by name.
    EXPECT_EQ(stats.begin().key(), "total_cost");
    EXPECT_EQ(stats["total_tokens"], 3);
    json range = call("get_usage_by_date_range", {{"startDate", "2025-03-01"}, {"endDate", "2025-03-01"}});
    EXPECT_EQ(range["total_sessions"], 1);
    // A null since is accepted and sets no bound.
    json projects = call("get_session_stats", {{"since", nullptr}, {"order", "asc"}});
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["project_name"], "p");
    // endDate is left out, which is an error and not an open range.
    EXPECT_THROW(call("get_usage_by_date_range", {{"startDate", "2025-03-01"}}), varnel::Error);

    // The text sent is the value's; asked again it is the kept text, until a session file changes.
    const auto* text = varnel::shell::find_text_handler("get_usage_stats");
    ASSERT_NE(text, nullptr);
    auto text_of = [&] {
        varnel::shell::Call c("get_usage_stats", app, "main", json::object(), false);
        return (*text)(c).join();
    };
    const std::string first = text_of();
    // The handler's text and the value written compactly must match byte for byte, key order
    // included.
    EXPECT_EQ(first, varnel::support::json::compact(stats));
    EXPECT_EQ(text_of(), first);
    // m1 again but with request r2, so it is another key and adds 5 + 5 to the 3 from before.
    file("p/t.jsonl", assistant("2025-03-02T00:00:00Z", "m1", "r2", 5, 5, R"(,"cwd":"/w/p")"));
    EXPECT_EQ(varnel::support::json::parse_ordered(text_of())["total_tokens"], 13);
}

}  // namespace
