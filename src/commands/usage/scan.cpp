// The usage scan: every session file under the projects folder, read in parallel, one pass over
// each line for the few keys that matter, duplicates removed in file order, each counted line
// priced, and the result ordered by timestamp.
//
// Work is split so the result does not depend on the number of threads: each file is scanned on
// its own (the cwd and the earliest timestamp are per file), the files are then ordered by their
// earliest timestamp, and duplicate keys are resolved in that global order (sharded by the key's
// hash, so each shard sees its keys in order).
//
// The folders' listings are kept too, and a folder whose own metadata is unchanged is not listed
// again; its files are still looked at on every call, since a file that grows leaves its folder as
// it was.
//
// What a file's scan found is kept between calls, keyed by its path and its identity on disk
// (device, inode, size, modification and change times) and the time zone, together with the
// settled keys (which line counts for each key, and how many lines hold it) and the last answer's
// lines in order. A later call scans only the files that changed or appeared; when each changed
// file keeps its place in the files' order and no kept line would start or stop counting, only the
// keys of the changed, new and gone files are settled again and their counted lines merged into
// the last order. Otherwise every key is settled and every line sorted again. Either way the
// answer is the one a full scan gives.
#include "commands/usage/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "commands/usage/line_scan.hpp"
#include "commands/usage/usage.hpp"
#include "support/line_reader.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"

namespace varnel::commands::usage {

static constexpr std::string_view kLogTarget = "varnel::commands::usage::scan";

namespace fs = std::filesystem;

// ---- prices ------------------------------------------------------------------------------------

std::string normalize_model_name(std::string_view model) {
    bool ascii = std::all_of(model.begin(), model.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string s;
    if (ascii) {
        s.assign(model);
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
        s = support::text::to_lower(model);
    }
    auto erase_all = [&s](std::string_view what) {
        for (std::size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
    };
    erase_all("anthropic.");
    erase_all("-v1:0");
    if (auto at = s.find('@'); at != std::string::npos) s.resize(at);
    return s;
}

ModelPrice model_price(std::string_view model) {
    std::string n = normalize_model_name(model);
    auto has = [&n](std::string_view w) { return n.find(w) != std::string::npos; };
    bool v45 = has("4.5") || has("4-5");
    if (has("opus") && v45) return {5, 25, 6.25, 0.5, true};
    if (has("haiku") && v45) return {1, 5, 1.25, 0.1, true};
    if (has("sonnet") && v45) return {3, 15, 3.75, 0.3, true};
    if (has("opus") && (has("4.1") || has("4-1"))) return {15, 75, 18.75, 1.5, true};
    if (has("haiku")) return {1, 5, 1.25, 0.1, true};
    if (has("opus")) return {5, 25, 6.25, 0.5, true};
    if (has("sonnet")) return {3, 15, 3.75, 0.3, true};
    return {};
}

namespace detail {

// ---- dates -------------------------------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

static void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string format_day(std::int64_t day) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(day, y, m, d);
    char buf[48];
    if (y >= 0 && y <= 9999)
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    else
        std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u", y < 0 ? "-" : "+", static_cast<long long>(y < 0 ? -y : y),
                      m, d);
    return buf;
}

static bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The same grammar as support::time::parse_rfc3339: YYYY-MM-DD, "T"/"t"/" ", hh:mm:ss, an
// optional fraction, then "Z"/"z" or ±hh:mm; second 60 is a leap second folded onto the next one.
std::optional<std::int64_t> parse_timestamp_seconds(std::string_view s) {
    auto dig = [&s](std::size_t i, std::size_t n, int& out) {
        if (i + n > s.size()) return false;
        int v = 0;
        for (std::size_t k = i; k < i + n; ++k) {
            unsigned char c = static_cast<unsigned char>(s[k]);
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        return true;
    };
    int y, mo, d, h, mi, sec;
    if (!dig(0, 4, y) || s.size() < 20 || s[4] != '-' || !dig(5, 2, mo) || s[7] != '-' || !dig(8, 2, d)) return {};
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return {};
    if (!dig(11, 2, h) || s[13] != ':' || !dig(14, 2, mi) || s[16] != ':' || !dig(17, 2, sec)) return {};
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return {};
    }
    if (i >= s.size()) return {};
    int offset_min = 0;
    char z = s[i];
    if (z == 'Z' || z == 'z') {
        ++i;
    } else if (z == '+' || z == '-') {
        int oh, om;
        if (!dig(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !dig(i + 4, 2, om)) return {};
        if (oh > 23 || om > 59) return {};
        offset_min = (oh * 60 + om) * (z == '-' ? -1 : 1);
        i += 6;
    } else {
        return {};
    }
    if (i != s.size()) return {};
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(mo)) ||
        h > 23 || mi > 59 || sec > 60)
        return {};
    std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return days * 86400 + h * 3600 + mi * 60 + sec - std::int64_t{offset_min} * 60;
}

static std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t local_day_of(std::int64_t secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return floor_div(secs, 86400);
    return days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday));
}

namespace {

// Local days of many moments with few calls into the C library: the UTC offset is looked up once
// per hour of UTC time and used for the whole hour when it is the same at both ends of it (zones
// never change their offset twice within one hour); the hour of a change is resolved per moment.
class LocalDays {
public:
    std::int64_t day(std::int64_t secs) {
        std::int64_t hour = floor_div(secs, 3600);
        Slot& s = slots_[static_cast<std::size_t>(hour) & (kSlots - 1)];
        if (!s.valid || s.hour != hour) {
            s.valid = true;
            s.hour = hour;
            long a = offset(hour * 3600), b = offset(hour * 3600 + 3599);
            s.uniform = a == b;
            s.offset = a;
        }
        if (!s.uniform) return local_day_of(secs);
        return floor_div(secs + s.offset, 86400);
    }

private:
    static long offset(std::int64_t secs) {
        std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        if (!localtime_r(&t, &tm)) return 0;
        return tm.tm_gmtoff;
    }
    static constexpr std::size_t kSlots = 1024;
    struct Slot {
        bool valid = false;
        bool uniform = false;
        std::int64_t hour = 0;
        long offset = 0;
    };
    Slot slots_[kSlots];
};

struct Arena {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* cur = nullptr;
    std::size_t left = 0;
    std::size_t min_block = 1 << 20;

    std::string_view copy(std::string_view a, std::string_view b = {}, char sep = 0) {
        std::size_t n = a.size() + b.size() + (sep ? 1 : 0);
        if (n == 0) return {};
        if (n > left) {
            std::size_t size = std::max<std::size_t>(n, min_block);
            min_block = std::min<std::size_t>(min_block * 2, 1 << 20);
            blocks.push_back(std::unique_ptr<char[]>(new char[size]));  // not zeroed
            cur = blocks.back().get();
            left = size;
        }
        char* out = cur;
        if (!a.empty()) std::memcpy(out, a.data(), a.size());
        std::size_t at = a.size();
        if (sep) out[at++] = sep;
        if (!b.empty()) std::memcpy(out + at, b.data(), b.size());
        cur += n;
        left -= n;
        return {out, n};
    }
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Texts to small ids; lookups by view allocate nothing.
struct Interner {
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> map;
    std::vector<const std::string*> names;

    std::uint32_t id(std::string_view s) {
        auto it = map.find(s);
        if (it != map.end()) return it->second;
        auto [pos, _] = map.emplace(std::string(s), static_cast<std::uint32_t>(names.size()));
        names.push_back(&pos->first);
        return pos->second;
    }
};

// A line that claims a duplicate key, counts, or both.
struct Rec {
    std::string_view key;
    std::uint64_t hash = 0;
    std::uint64_t ts_words[3] = {0, 0, 0};  // sort prefix of the entry's timestamp
    bool has_key = false;
    bool has_entry = false;
    bool dup = false;
    CompactEntry entry;  // ids local to the worker
};

// A session file as it is on disk; a kept scan is used while the file is the same.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// What the scan of one file found; texts live in its arena, ids are its own.
struct FileScan {
    FileIdentity id;
    Arena arena;
    Interner models, sessions, projects;
    std::vector<Rec> recs;
    std::string_view min_ts;
    bool has_min = false;
    // Set by each call for the files there are then: the place in the files' order and the ids of
    // the whole scan for this file's own ids.
    std::uint32_t rank = 0;
    std::vector<std::uint32_t> model_ids, session_ids, project_ids;
    // Within one call: the kept scan of the same path this one replaces, and whether the file is gone.
    const FileScan* prev = nullptr;
    bool gone = false;

    FileScan() { arena.min_block = 4096; }
};

struct Worker {
    std::unordered_map<std::string, ModelPrice, TextHash, std::equal_to<>> prices;
    LocalDays days;
    std::unique_ptr<detail::LineScanner> scanner;
    std::unique_ptr<char[]> buf;
    std::size_t buf_cap = 0;
    // Files are read in windows of whole lines of about this size.
    static constexpr std::size_t kWindow = std::size_t{8} << 20;

    const ModelPrice& price(std::string_view model) {
        auto it = prices.find(model);
        if (it == prices.end()) it = prices.emplace(std::string(model), model_price(model)).first;
        return it->second;
    }

    // Hands the lines of a file to `sink`, reading it in windows of whole lines, so memory stays
    // bounded however large the file is; a line over the cap is passed over (logged once) and the
    // rest of the file read. False when the file cannot be read or is not UTF-8 text (the caller
    // then drops what the sink was given). `id` is set once the file is open.
    bool scan_file(const std::string& path, FileIdentity& id, detail::LineSink& sink) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            return false;
        }
        id = identity_of(st);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // One byte more than the size, so a file read whole meets its end without growing.
        const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
        reserve(0, std::min(size, kWindow) + 1);
        std::size_t len = 0;
        bool eof = false, skipping = false, noted = false, ok = true;
        while (!eof && ok) {
            if (len == room()) {
                // The window holds one unfinished line.
                if (len > support::lines::kMaxLineBytes) {
                    skipping = true;
                    if (!noted) support::lines::note_long_line(path, support::lines::kMaxLineBytes);
                    noted = true;
                    len = 0;
                } else {
                    reserve(len, std::min(len * 2, support::lines::kMaxLineBytes + 1));
                }
            }
            ssize_t n = ::read(fd, buf.get() + len, room() - len);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) eof = true;
            len += static_cast<std::size_t>(n);
            if (skipping) {
                const void* nl = std::memchr(buf.get(), '\n', len);
                if (!nl) {
                    len = 0;
                    continue;
                }
                const std::size_t after = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
                std::memmove(buf.get(), buf.get() + after, len - after);
                len -= after;
                skipping = false;
            }
            // The whole lines read so far (all of it at the end of the file).
            std::size_t upto = len;
            if (!eof) {
                const void* last = len ? ::memrchr(buf.get(), '\n', len) : nullptr;
                upto = last ? static_cast<std::size_t>(static_cast<const char*>(last) - buf.get()) + 1 : 0;
            }
            if (upto == 0) continue;
            ok = simdjson::validate_utf8(buf.get(), upto);
            if (!ok) break;
            // The scanner reads a little past the text: zeroes there while it runs.
            char saved[detail::kScanPadding];
            std::memcpy(saved, buf.get() + upto, detail::kScanPadding);
            std::memset(buf.get() + upto, 0, detail::kScanPadding);
            scanner->scan(buf.get(), upto, upto + detail::kScanPadding, sink);
            std::memcpy(buf.get() + upto, saved, detail::kScanPadding);
            std::memmove(buf.get(), buf.get() + upto, len - upto);
            len -= upto;
        }
        ::close(fd);
        return ok;
    }

    // Bytes the buffer holds before its padding.
    std::size_t room() const { return buf_cap - detail::kScanPadding; }

    // At least `want` bytes of room, keeping the first `keep` bytes.
    void reserve(std::size_t keep, std::size_t want) {
        if (buf && room() >= want) return;
        std::size_t cap = std::max(want, std::size_t{1} << 16) + detail::kScanPadding;
        std::unique_ptr<char[]> next(new char[cap]);  // not zeroed
        if (keep) std::memcpy(next.get(), buf.get(), keep);
        buf = std::move(next);
        buf_cap = cap;
    }
};

std::uint64_t hash_text(std::string_view s) {
    // FNV-1a over 8-byte words, then a final mix; only used to shard and pre-compare keys.
    std::uint64_t h = 0xcbf29ce484222325ull;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
    }
    for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// Eight bytes of a text from `at` as a big-endian word, zero-padded past the end.
std::uint64_t be_word(std::string_view s, std::size_t at) {
    unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (at < s.size()) std::memcpy(b, s.data() + at, std::min<std::size_t>(8, s.size() - at));
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

class FileSink final : public detail::LineSink {
public:
    FileSink(Worker& w, FileScan& f, const SessionFile& file) : w_(w), f_(f) {
        std::string session = fs::path(file.path).parent_path().filename().string();
        fallback_session_ = f.sessions.id(session.empty() ? std::string_view("unknown") : std::string_view(session));
        project_ = f.projects.id(file.project_folder);
    }

    bool wants(const detail::LineInfo& l) override {
        if (!cwd_known_ && l.has_generic_cwd) return true;
        if (l.has_generic_timestamp && (!has_min_ || l.timestamp.text < min_)) return true;
        if (!l.has_message_record()) return false;
        if (l.message_id.state == detail::FieldState::Ok && l.request_id.state == detail::FieldState::Ok) return true;
        return counts(l);
    }

    void take(const detail::LineInfo& l) override {
        if (!cwd_known_ && l.has_generic_cwd) {
            cwd_known_ = true;
            project_ = f_.projects.id(l.cwd.text);
        }
        if (l.has_generic_timestamp && (!has_min_ || l.timestamp.text < min_)) {
            min_.assign(l.timestamp.text);
            has_min_ = true;
        }
        if (!l.has_message_record()) return;
        Rec r;
        r.has_key = l.message_id.state == detail::FieldState::Ok && l.request_id.state == detail::FieldState::Ok;
        r.has_entry = counts(l);
        if (!r.has_key && !r.has_entry) return;
        if (r.has_key) {
            r.key = f_.arena.copy(l.message_id.text, l.request_id.text, ':');
            r.hash = hash_text(r.key);
        }
        if (r.has_entry) {
            CompactEntry& e = r.entry;
            e.timestamp = f_.arena.copy(l.timestamp.text);
            bool has_model = l.model.state == detail::FieldState::Ok;
            std::string_view model = has_model ? l.model.text : std::string_view("unknown");
            e.model = f_.models.id(model);
            e.session =
                l.session_id.state == detail::FieldState::Ok ? f_.sessions.id(l.session_id.text) : fallback_session_;
            e.project = project_;
            e.input = l.counts[0];
            e.output = l.counts[1];
            e.cache_creation = l.counts[2];
            e.cache_read = l.counts[3];
            if (l.cost_state == detail::FieldState::Ok) {
                e.cost = l.cost_usd;
            } else if (has_model) {
                const ModelPrice& p = w_.price(model);
                if (!p.known) LOG_WARN("Unknown model detected: '{}'. Cost calculation will return 0.", model);
                e.cost = static_cast<double>(e.input) * p.input / 1000000.0 +
                         static_cast<double>(e.output) * p.output / 1000000.0 +
                         static_cast<double>(e.cache_creation) * p.cache_write / 1000000.0 +
                         static_cast<double>(e.cache_read) * p.cache_read / 1000000.0;
            }
            for (int k = 0; k < 3; ++k) r.ts_words[k] = be_word(e.timestamp, static_cast<std::size_t>(k) * 8);
            auto secs = parse_timestamp_seconds(e.timestamp);
            e.day = secs ? w_.days.day(*secs) : kNoDate;
        }
        f_.recs.push_back(r);
    }

    std::string_view min_copy() { return has_min_ ? f_.arena.copy(min_) : std::string_view(); }
    bool has_min() const { return has_min_; }

private:
    static bool counts(const detail::LineInfo& l) {
        return l.usage == detail::FieldState::Ok &&
               (l.counts[0] != 0 || l.counts[1] != 0 || l.counts[2] != 0 || l.counts[3] != 0);
    }

    Worker& w_;
    FileScan& f_;
    std::uint32_t fallback_session_ = 0;
    std::uint32_t project_ = 0;
    bool cwd_known_ = false;
    bool has_min_ = false;
    std::string min_;
};

// Every duplicate key of the kept scans: the line that counts for it (its first in file order),
// that line's file and how many lines hold the key. A call in which some files changed re-settles
// only the keys of those files (open addressing on the key hashes; deleted keys leave a mark).
class KeyTable {
public:
    enum State : std::uint8_t { kEmpty, kUsed, kOrphan, kDeleted };  // kOrphan: its line's file went away
    struct Slot {
        std::uint32_t tag = 0;  // high bits of the key's hash
        std::uint32_t count = 0;
        Rec* rec = nullptr;
        const FileScan* file = nullptr;
    };

    // Every key line of the scans, in file order: the first line of each key counts, the others
    // are marked duplicates.
    void build(const std::vector<FileScan*>& in_order) {
        std::size_t keys = 0;
        for (const FileScan* f : in_order)
            for (const Rec& r : f->recs) keys += r.has_key;
        slots_.assign(keys + keys / 2 + 1024, Slot{});
        states_.assign(slots_.size(), kEmpty);
        filled_ = 0;
        for (FileScan* f : in_order)
            for (Rec& r : f->recs) {
                if (!r.has_key) continue;
                std::size_t at = find(r);
                r.dup = at != kNone;
                if (r.dup)
                    ++slots_[at].count;
                else
                    insert(r, f);
            }
    }

    bool empty() const { return slots_.empty(); }
    void clear() {
        slots_ = {};
        states_ = {};
        filled_ = 0;
    }

    // Takes out the lines of files that went away and settles the keys of new scans (their files
    // not in the table before, in file order). False when the answer cannot be had this way (a
    // kept line would stop or start counting, or the table is full): the caller then rebuilds.
    bool settle(const std::vector<FileScan*>& gone, const std::vector<FileScan*>& added) {
        std::vector<std::size_t> orphans;
        for (const FileScan* g : gone)
            for (const Rec& r : g->recs) {
                if (!r.has_key) continue;
                std::size_t at = find(r);
                if (at == kNone) return false;
                Slot& s = slots_[at];
                --s.count;
                if (s.rec == &r) {
                    states_[at] = kOrphan;
                    orphans.push_back(at);
                }
            }
        for (FileScan* n : added)
            for (Rec& r : n->recs) {
                if (!r.has_key) continue;
                std::size_t at = find(r);
                r.dup = at != kNone;
                if (!r.dup) {
                    if (!insert(r, n)) return false;
                    continue;
                }
                Slot& s = slots_[at];
                ++s.count;
                if (states_[at] == kOrphan) {
                    // The new scan of the file whose line counted has that file's place in the
                    // order, ahead of every other holder: its first line of the key counts now.
                    // Any other file taking the key over could be behind a kept holder.
                    if (!n->prev || s.file != n->prev) return false;
                    states_[at] = kUsed;
                    s.rec = &r;
                    s.file = n;
                    r.dup = false;
                } else if (s.file != n && s.file->rank > n->rank) {
                    return false;  // the new line comes first: a kept line would stop counting
                }
            }
        for (std::size_t at : orphans) {
            if (states_[at] != kOrphan) continue;
            if (slots_[at].count != 0) return false;  // another file's line would start counting
            states_[at] = kDeleted;
            slots_[at].rec = nullptr;
            slots_[at].file = nullptr;
        }
        return true;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t home(std::uint64_t hash) const {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
    }

    std::size_t find(const Rec& r) const {
        const std::uint32_t tag = static_cast<std::uint32_t>(r.hash >> 32);
        for (std::size_t i = home(r.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            const State st = static_cast<State>(states_[i]);
            if (st == kEmpty) return kNone;
            if (st != kDeleted && slots_[i].tag == tag && slots_[i].rec->hash == r.hash && slots_[i].rec->key == r.key)
                return i;
        }
    }

    bool insert(Rec& r, const FileScan* f) {
        if ((filled_ + 1) * 4 > slots_.size() * 3) return false;
        std::size_t i = home(r.hash);
        while (states_[i] != kEmpty) i = i + 1 == slots_.size() ? 0 : i + 1;
        slots_[i] = Slot{static_cast<std::uint32_t>(r.hash >> 32), 1, &r, f};
        states_[i] = kUsed;
        ++filled_;
        return true;
    }

    std::vector<Slot> slots_;
    std::vector<std::uint8_t> states_;
    std::size_t filled_ = 0;  // slots not empty (deleted ones too)
};

// A counted line in the final sort: the first 24 bytes of its timestamp as big-endian words
// (zero-padded, so comparing the words orders texts as their bytes do, except that a padded tail
// ties with real zero bytes; the full texts then decide), then its place in scan order: its file's
// place in the files' order and its own in the file.
struct SortKey {
    std::uint64_t w[3];
    const Rec* rec;
    const FileScan* file;
};

bool key_less(const SortKey& a, const SortKey& b) {
    for (int k = 0; k < 3; ++k)
        if (a.w[k] != b.w[k]) return a.w[k] < b.w[k];
    std::string_view x = a.rec->entry.timestamp, y = b.rec->entry.timestamp;
    if ((x.size() > 24 || y.size() > 24 || x.size() != y.size()) && x != y) return x < y;
    if (a.file != b.file) return a.file->rank < b.file->rank;
    return a.rec < b.rec;
}

SortKey sort_key(const Rec& rec, const FileScan& f) {
    return {{rec.ts_words[0], rec.ts_words[1], rec.ts_words[2]}, &rec, &f};
}

void add_keys(const FileScan& f, std::vector<SortKey>& keys) {
    for (const Rec& rec : f.recs)
        if (rec.has_entry && !rec.dup) keys.push_back(sort_key(rec, f));
}

// Sorts in `threads` chunks at once, then merges neighbouring runs pairwise, also in parallel.
template <class Run>
void parallel_sort(std::vector<SortKey>& keys, unsigned threads, Run&& run) {
    std::size_t n = keys.size();
    if (threads <= 1 || n < 8192) {
        std::sort(keys.begin(), keys.end(), key_less);
        return;
    }
    std::vector<std::size_t> bounds(threads + 1);
    for (unsigned i = 0; i <= threads; ++i) bounds[i] = n * i / threads;
    run(threads, [&](unsigned t) { std::sort(keys.begin() + bounds[t], keys.begin() + bounds[t + 1], key_less); });
    std::vector<SortKey> buf(n);
    while (bounds.size() > 2) {
        std::size_t runs = bounds.size() - 1, pairs = runs / 2;
        std::vector<std::size_t> next;
        for (std::size_t p = 0; p < pairs; ++p) next.push_back(bounds[2 * p]);
        if (runs % 2) next.push_back(bounds[runs - 1]);
        next.push_back(n);
        run(static_cast<unsigned>(pairs + runs % 2), [&](unsigned p) {
            if (p < pairs) {
                std::merge(keys.begin() + bounds[2 * p], keys.begin() + bounds[2 * p + 1],
                           keys.begin() + bounds[2 * p + 1], keys.begin() + bounds[2 * p + 2],
                           buf.begin() + bounds[2 * p], key_less);
            } else {
                std::copy(keys.begin() + bounds[runs - 1], keys.end(), buf.begin() + bounds[runs - 1]);
            }
        });
        keys.swap(buf);
        bounds.swap(next);
    }
}

unsigned thread_count(std::size_t jobs) {
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(hw, jobs)));
}

template <class Fn>
void run_parallel(unsigned n, Fn&& fn) {
    support::parallel::run(std::max(n, 1u), [&fn](std::size_t t) { fn(static_cast<unsigned>(t)); });
}

// Remaps worker-local ids to ids of the whole scan.
struct GlobalNames {
    Interner interner;
    std::vector<std::string> out;

    std::vector<std::uint32_t> merge(const Interner& local) {
        std::vector<std::uint32_t> map(local.names.size());
        for (std::size_t i = 0; i < local.names.size(); ++i) {
            std::size_t before = interner.names.size();
            map[i] = interner.id(*local.names[i]);
            if (interner.names.size() != before) out.push_back(*local.names[i]);
        }
        return map;
    }
};

}  // namespace

namespace {

// A name that std::filesystem would give the extension ".jsonl" (not a bare ".jsonl").
bool has_jsonl_extension(std::string_view name) {
    return name.size() > 6 && name.ends_with(".jsonl");
}

struct Found {
    std::string path;
    struct stat st {};
    bool has_st = false;
};

// What one folder held when it was last listed: its sub-folders and session files by name. A
// listing is used again while the folder's own metadata is unchanged (an entry added, removed or
// renamed changes the folder's modification time). A file that grows does not change its folder,
// so every listed file is still looked at on each call.
struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {
    }, ctime{};
    bool reusable = false;   // false while the folder's time is too close to when it was listed
    std::uint64_t seen = 0;  // the walk that last met the folder
    std::vector<std::string> folders, files;
};

// The listings of one project folder's tree, by path from the projects folder.
using ProjectListings = std::unordered_map<std::string, Listing>;

struct Listings {
    std::mutex mu;
    std::unordered_map<std::string, ProjectListings> by_project;
    std::uint64_t walk = 0;
};

Listings& listings() {
    static Listings l;
    return l;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A change made in the same clock tick as the listing, just after it, would leave the folder's
// time as it was; a listing is only kept once the folder's time is well before the listing.
constexpr std::int64_t kSettledSeconds = 2;

// Threads for the walk: measured on 1,000 folders and 2,800 files, 4 beat both 1 and 12.
constexpr std::size_t kWalkThreads = 4;

// Whether `name` in the open folder `fd` is a folder, by readdir's type hint (lstat only when the
// file system gives none); a symbolic link to a folder is not one.
bool entry_is_folder(int fd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Lists the open folder `fd` (its own metadata `st`) into `l`.
void list_folder(int fd, const struct stat& st, Listing& l) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    l.folders.clear();
    l.files.clear();
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.mtime = st.st_mtim;
    l.ctime = st.st_ctim;
    l.reusable = false;
    const int dup_fd = ::dup(fd);
    if (dup_fd < 0) return;
    DIR* d = ::fdopendir(dup_fd);
    if (!d) {
        ::close(dup_fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (entry_is_folder(fd, e))
            l.folders.emplace_back(name);
        else if (has_jsonl_extension(name))
            l.files.emplace_back(name);
    }
    ::closedir(d);
    l.reusable = st.st_mtim.tv_sec + kSettledSeconds < now.tv_sec;
}

// The session files below the folder `dir` (its path from the open projects folder `root`, whose
// own path is `root_path`), each with its metadata; folders reached through symbolic links are not entered. A folder
// unchanged since the last walk is not opened again: one stat of it and one of each of its files.
void walk_folder(ProjectListings& ls, std::uint64_t walk, int root, const std::string& root_path,
                 const std::string& dir, std::vector<Found>& out) {
    struct stat st {};
    if (::fstatat(root, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    Listing& l = ls[dir];
    if (!(l.reusable && l.dev == st.st_dev && l.ino == st.st_ino && same_time(l.mtime, st.st_mtim) &&
          same_time(l.ctime, st.st_ctim))) {
        const int fd = ::openat(root, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        if (::fstat(fd, &st) == 0) list_folder(fd, st, l);
        ::close(fd);
    }
    l.seen = walk;
    for (const auto& file : l.files) {
        Found& f = out.emplace_back();
        f.path.reserve(root_path.size() + dir.size() + file.size() + 2);
        f.path.append(root_path).append(1, '/').append(dir).append(1, '/').append(file);
        f.has_st = ::fstatat(root, f.path.c_str() + root_path.size() + 1, &f.st, 0) == 0;
    }
    // The map's entries stay where they are while sub-folders are added to it.
    for (const auto& sub : l.folders) walk_folder(ls, walk, root, root_path, dir + "/" + sub, out);
}

}  // namespace

std::vector<SessionFile> gather_session_files(const fs::path& claude_dir) {
    std::vector<SessionFile> files;
    const std::string root = (claude_dir / "projects").string();
    Listings& ls = listings();
    std::lock_guard lock(ls.mu);
    ++ls.walk;
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        ls.by_project.clear();
        return files;
    }
    std::vector<std::string> projects;
    {
        const int dup_fd = ::dup(root_fd);
        DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
        if (!d && dup_fd >= 0) ::close(dup_fd);
        if (d) {
            while (const dirent* e = ::readdir(d)) {
                std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                if (entry_is_folder(root_fd, e)) projects.emplace_back(name);
            }
            ::closedir(d);
        }
    }
    std::sort(projects.begin(), projects.end());
    // Project folders on a few threads: with most folders unchanged the walk is a stat per folder
    // and per file, and more threads cost more to start than they save. Folders and files are looked
    // at relative to the open projects folder.
    std::vector<ProjectListings*> kept(projects.size());
    for (std::size_t i = 0; i < projects.size(); ++i) kept[i] = &ls.by_project[projects[i]];
    std::vector<std::vector<Found>> found(projects.size());
    std::atomic<std::size_t> next{0};
    const std::uint64_t walk = ls.walk;
    run_parallel(thread_count(std::min<std::size_t>(kWalkThreads, projects.size() / 4)), [&](unsigned) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < projects.size();) {
            walk_folder(*kept[i], walk, root_fd, root, projects[i], found[i]);
            std::sort(found[i].begin(), found[i].end(), [](const Found& a, const Found& b) { return a.path < b.path; });
        }
    });
    ::close(root_fd);
    for (std::size_t i = 0; i < projects.size(); ++i)
        for (auto& f : found[i]) files.push_back({std::move(f.path), projects[i], f.st, f.has_st});
    // Folders no longer met are forgotten.
    for (auto pit = ls.by_project.begin(); pit != ls.by_project.end();) {
        for (auto it = pit->second.begin(); it != pit->second.end();)
            it = it->second.seen == walk ? std::next(it) : pit->second.erase(it);
        pit = pit->second.empty() ? ls.by_project.erase(pit) : std::next(pit);
    }
    return files;
}

namespace {

// Scans kept between calls, by path; valid for one time zone setting.
struct ScanCache {
    std::mutex mu;  // one scan at a time: the scans' duplicate marks are set per call
    std::string zone;
    std::unordered_map<std::string, std::shared_ptr<FileScan>> files;
    std::shared_ptr<ScanResult> last;  // the answer for exactly the kept files
    // How the kept scans were settled: their keys, their counted lines in order, the names.
    KeyTable table;
    std::vector<SortKey> keys;   // the last answer's lines, in its order
    bool last_complete = false;  // the table and the order are those of the kept scans
    GlobalNames models, sessions, projects;

    void reset() {
        files.clear();
        last.reset();
        table.clear();
        keys = {};
        last_complete = false;
        models = {};
        sessions = {};
        projects = {};
    }
};

ScanCache& scan_cache() {
    static ScanCache cache;
    return cache;
}

std::string zone_setting() {
    const char* tz = std::getenv("TZ");
    return tz ? "=" + std::string(tz) : std::string();
}

}  // namespace

void forget_scans() {
    ScanCache& cache = scan_cache();
    std::lock_guard lock(cache.mu);
    cache.reset();
    Listings& ls = listings();
    std::lock_guard listed(ls.mu);
    ls.by_project.clear();
}

std::shared_ptr<const ScanResult> scan_usage(const fs::path& claude_dir) {
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    const auto t0 = Clock::now();
    ScanCache& cache = scan_cache();
    std::lock_guard cache_lock(cache.mu);
    ScanResult result;
    std::vector<SessionFile> files = gather_session_files(claude_dir);
    if (const std::string zone = zone_setting(); zone != cache.zone) {
        cache.reset();
        cache.zone = zone;
    }
    if (files.empty()) {
        cache.reset();
        return std::make_shared<const ScanResult>();
    }
    const double gather_ms = ms_since(t0);
    const auto t1 = Clock::now();

    // 1. Every file that is not as it was when it was last scanned is scanned on its own.
    std::vector<std::shared_ptr<FileScan>> scans(files.size());
    std::vector<std::size_t> todo;
    std::shared_ptr<ScanResult> previous;  // the last answer, in the kept order
    {
        // The walk read each file's metadata: a file is as it was when its identity is the same.
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto it = files[i].has_st ? cache.files.find(files[i].path) : cache.files.end();
            if (it != cache.files.end() && identity_of(files[i].st) == it->second->id)
                scans[i] = it->second;
            else
                todo.push_back(i);
        }
        for (auto& [path, scan] : cache.files) scan->gone = true;
        for (const auto& scan : scans)
            if (scan) scan->gone = false;
        // Every file as it was and none gone: the answer is the last one.
        if (todo.empty() && cache.files.size() == files.size() && cache.last) {
            LOG_DEBUG("Usage scan: {} files, none changed; gather {:.1f} ms, check {:.1f} ms", files.size(), gather_ms,
                      ms_since(t1));
            return cache.last;
        }
        previous = std::move(cache.last);
    }
    unsigned n = thread_count(todo.size());
    std::vector<Worker> workers(n);
    std::atomic<std::size_t> next{0};
    run_parallel(n, [&](unsigned t) {
        Worker& w = workers[t];
        w.scanner = detail::make_line_scanner();
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < todo.size();) {
            const std::size_t i = todo[k];
            auto scan = std::make_shared<FileScan>();
            FileSink sink(w, *scan, files[i]);
            if (w.scan_file(files[i].path, scan->id, sink)) {
                scan->has_min = sink.has_min();
                scan->min_ts = sink.min_copy();
                scan->recs.shrink_to_fit();  // kept until the file changes
            } else {
                // An unreadable file, or one that is not text, counts nothing.
                const FileIdentity id = scan->id;
                scan = std::make_shared<FileScan>();
                scan->id = id;
            }
            scans[i] = std::move(scan);
        }
    });
    workers.clear();
    // The read buffers were as large as the largest files: give that memory back when much was read.
    if (todo.size() > 64) ::malloc_trim(0);
    // The scans these replace, or of files gone, stay alive until this call is done.
    std::vector<std::shared_ptr<FileScan>> retired;
    std::vector<FileScan*> gone;
    for (auto& [path, scan] : cache.files)
        if (scan->gone) {
            gone.push_back(scan.get());
            retired.push_back(scan);
        }
    for (std::size_t i : todo) {
        auto it = cache.files.find(files[i].path);
        scans[i]->prev = it != cache.files.end() ? it->second.get() : nullptr;
    }
    // The kept scans are those of the files there are now.
    for (auto it = cache.files.begin(); it != cache.files.end();)
        it = it->second->gone ? cache.files.erase(it) : std::next(it);
    for (std::size_t i : todo)
        if (scans[i]->id.size >= 0) cache.files.insert_or_assign(files[i].path, scans[i]);

    const double read_ms = ms_since(t1);
    const auto t2 = Clock::now();
    const unsigned threads = thread_count(files.size());

    // 2. Files by their earliest timestamp; files without one first; ties keep the gathering order.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const FileScan& x = *scans[a];
        const FileScan& y = *scans[b];
        if (x.has_min != y.has_min) return !x.has_min;
        return x.has_min && x.min_ts < y.min_ts;
    });
    for (std::size_t p = 0; p < order.size(); ++p) scans[order[p]]->rank = static_cast<std::uint32_t>(p);

    // 3. Duplicate keys: the first occurrence in file order wins. When only some files changed,
    // appeared or went away and each changed file keeps its place in the order, only their keys
    // are settled again and their counted lines merged into the kept order; otherwise every key
    // is settled and every counted line sorted again.
    std::vector<FileScan*> added;
    for (std::size_t i : todo) added.push_back(scans[i].get());
    std::sort(added.begin(), added.end(), [](const FileScan* a, const FileScan* b) { return a->rank < b->rank; });
    bool partial =
        !cache.table.empty() && cache.last_complete && previous && previous->entries.size() == cache.keys.size();
    for (const FileScan* n : added)
        if (n->prev && (n->prev->has_min != n->has_min || n->prev->min_ts != n->min_ts)) partial = false;
    if (partial) partial = cache.table.settle(gone, added);
    for (FileScan* n : added) n->prev = nullptr;
    cache.last_complete = false;  // until this call has settled everything

    std::vector<SortKey> keys;
    std::vector<CompactEntry> entries;
    auto entry_of = [](const SortKey& k) {
        CompactEntry e = k.rec->entry;
        e.model = k.file->model_ids[e.model];
        e.session = k.file->session_ids[e.session];
        e.project = k.file->project_ids[e.project];
        return e;
    };
    double merge_ms = 0;
    auto t3 = Clock::now();
    if (partial) {
        for (FileScan* n : added) {
            n->model_ids = cache.models.merge(n->models);
            n->session_ids = cache.sessions.merge(n->sessions);
            n->project_ids = cache.projects.merge(n->projects);
        }
        // 4. The last answer's lines without those of files gone, merged with the new files' lines
        // (the kept lines' names keep their ids).
        std::vector<SortKey> fresh;
        for (const FileScan* n : added) add_keys(*n, fresh);
        std::sort(fresh.begin(), fresh.end(), key_less);
        merge_ms = ms_since(t2);
        t3 = Clock::now();
        // The last answer is changed in place when nothing else holds it (only this cache hands it
        // out; the answers kept beside it hold it weakly, to compare), so its lines are not copied.
        keys = std::move(cache.keys);
        if (previous.use_count() == 1)
            entries = std::move(previous->entries);
        else
            entries = previous->entries;
        std::size_t m = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].file->gone) continue;
            if (m != i) {
                keys[m] = keys[i];
                entries[m] = entries[i];
            }
            ++m;
        }
        // Merged from the back: new lines mostly come last.
        keys.resize(m + fresh.size());
        entries.resize(m + fresh.size());
        for (std::size_t i = m, j = fresh.size(), k = m + fresh.size(); j > 0;) {
            --k;
            if (i > 0 && key_less(fresh[j - 1], keys[i - 1])) {
                --i;
                keys[k] = keys[i];
                entries[k] = entries[i];
            } else {
                --j;
                keys[k] = fresh[j];
                entries[k] = entry_of(fresh[j]);
            }
        }
    } else {
        std::vector<FileScan*> in_order;
        in_order.reserve(order.size());
        for (std::size_t fi : order) in_order.push_back(scans[fi].get());
        cache.keys = {};
        cache.table.build(in_order);
        // 4. Names of the whole scan, then the counted lines in scan order.
        cache.models = {};
        cache.sessions = {};
        cache.projects = {};
        for (std::size_t i = 0; i < files.size(); ++i) {
            scans[i]->model_ids = cache.models.merge(scans[i]->models);
            scans[i]->session_ids = cache.sessions.merge(scans[i]->sessions);
            scans[i]->project_ids = cache.projects.merge(scans[i]->projects);
        }
        for (const FileScan* f : in_order) add_keys(*f, keys);
        merge_ms = ms_since(t2);
        t3 = Clock::now();
        // 5. Stable order by timestamp text (ties keep scan order).
        parallel_sort(keys, threads, [](unsigned k, auto&& fn) { run_parallel(k, fn); });
        entries.resize(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = entry_of(keys[i]);
    }
    previous.reset();
    LOG_DEBUG(
        "Usage scan: {} files ({} scanned, {} kept, {} gone), {} entries, {}; gather {:.1f} ms, read and "
        "parse {:.1f} ms, de-duplicate {:.1f} ms, order {:.1f} ms",
        files.size(), todo.size(), files.size() - todo.size(), gone.size(), entries.size(),
        partial ? "changed files settled" : "every file settled", gather_ms, read_ms, merge_ms, ms_since(t3));

    // The texts live in the files' arenas; keep those alive with the result.
    for (auto& sc : scans) result.holds.push_back(std::move(sc));
    result.entries = std::move(entries);
    result.models = cache.models.out;
    result.sessions = cache.sessions.out;
    result.projects = cache.projects.out;
    cache.keys = std::move(keys);
    cache.last_complete = true;
    // A full settle used buffers as large as all the lines: give that memory back.
    if (!partial) ::malloc_trim(0);
    // Shared, not copied: the answer and the kept copy are one.
    cache.last = std::make_shared<ScanResult>(std::move(result));
    return cache.last;
}

}  // namespace detail

std::vector<UsageEntry> collect_usage_entries(const fs::path& claude_dir) {
    const auto scan = detail::scan_usage(claude_dir);
    const detail::ScanResult& r = *scan;
    std::vector<UsageEntry> out;
    out.reserve(r.entries.size());
    for (const auto& e : r.entries) {
        out.push_back(UsageEntry{std::string(e.timestamp), r.models[e.model], r.sessions[e.session],
                                 r.projects[e.project], e.input, e.output, e.cache_creation, e.cache_read, e.cost});
    }
    return out;
}

}  // namespace varnel::commands::usage
