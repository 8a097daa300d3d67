// The usage scan: every session file under the projects folder, read in parallel, one pass over
// each line for the few keys that matter, duplicates removed in file order, each counted line
// priced, and the result ordered by timestamp.
//
// Work is split so the result does not depend on the number of threads: each file is scanned on
// its own (the cwd and the earliest timestamp are per file), the files are then ordered by their
// earliest timestamp, and duplicate keys are resolved in that global order.
//
// The folders' listings are kept too, and a folder whose own metadata is unchanged is not listed
// again; its files are still looked at on every call, since a file that grows leaves its folder as
// it was.
//
// What a file's scan found is kept between calls, keyed by its path and its identity on disk
// (device, inode, size, modification and change times) and the time zone, in a compact form: each
// counted line as a 64-byte record with its timestamp packed and its names as ids of the whole
// scan, beside its key's id (each key's text is stored once), and only a file's first line of each
// key. The last answer's lines are kept in order as references to those records. A later call
// scans only the files that changed or appeared and settles the keys again over the small ids;
// when no kept line starts or stops counting, the last order without the lines of changed and gone
// files is merged with the new scans' lines. Otherwise every line is sorted again. Either way the
// answer is the one a full scan gives.
#include "commands/usage/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <type_traits>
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

// ---- packed timestamps --------------------------------------------------------------------------

std::optional<std::uint64_t> pack_stamp(std::string_view s) {
    // "YYYY-MM-DDThh:mm:ss.mmmZ": digits everywhere but these places.
    static constexpr char kForm[] = "0000-00-00T00:00:00.000Z";
    if (s.size() != 24) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 24; ++i) {
        const char c = s[i];
        if (kForm[i] == '0') {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        } else if (c != kForm[i]) {
            return std::nullopt;
        }
    }
    return v;  // below 10^17 < 2^63
}

std::string_view stamp_text(std::uint64_t stamp, StampText& buf) {
    if (stamp_is_text(stamp)) {
        const auto* text = reinterpret_cast<const std::string*>(static_cast<std::uintptr_t>(stamp & ~(1ull << 63)));
        return *text;
    }
    static constexpr char kForm[] = "0000-00-00T00:00:00.000Z";
    std::memcpy(buf.text, kForm, 24);
    for (std::size_t i = 24; i-- > 0;) {
        if (kForm[i] != '0') continue;
        buf.text[i] = static_cast<char>('0' + stamp % 10);
        stamp /= 10;
    }
    return {buf.text, 24};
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

// Bump storage for texts that live as long as their owner; blocks grow from small to 1 MiB.
struct Arena {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* cur = nullptr;
    std::size_t left = 0;
    std::size_t next_block = 4096;

    std::string_view copy(std::string_view a, std::string_view b = {}, char sep = 0) {
        std::size_t n = a.size() + b.size() + (sep ? 1 : 0);
        if (n == 0) return {};
        char* out = take(n);
        if (!a.empty()) std::memcpy(out, a.data(), a.size());
        std::size_t at = a.size();
        if (sep) out[at++] = sep;
        if (!b.empty()) std::memcpy(out + at, b.data(), b.size());
        return {out, n};
    }

    char* take(std::size_t n) {
        if (n > left) {
            std::size_t size = std::max(n, next_block);
            next_block = std::min<std::size_t>(next_block * 2, 1 << 20);
            blocks.push_back(std::unique_ptr<char[]>(new char[size]));  // not zeroed
            cur = blocks.back().get();
            left = size;
        }
        char* out = cur;
        cur += n;
        left -= n;
        return out;
    }

    void reset() { *this = Arena(); }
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
    void clear() {
        map.clear();
        names.clear();
    }
};

std::uint64_t hash_text(std::string_view s) {
    // FNV-1a over 8-byte words, then a final mix; only used to place keys in a table (the texts
    // themselves decide whether two keys are the same).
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

// A line's key id, kNoKey for a line without one; the top bit marks a duplicate (another line of
// its key comes first in the files' order).
constexpr std::uint32_t kNoKey = 0x7fffffffu;
constexpr std::uint32_t kDup = 0x80000000u;

// Every duplicate key ("<message id>:<request id>") of the kept scans, each text once, to a dense
// id; lines hold the id. Keys are compared by their full texts, so two keys share an id exactly
// when their texts are equal. Texts are stored compactly: a key of only letters, digits, '_' and
// ':' (what the CLI writes) in six bits per character, any other byte for byte, behind a length.
class KeyStore {
public:
    std::uint32_t size() const { return static_cast<std::uint32_t>(texts_.size()); }
    std::size_t bytes() const { return used_; }

    // Appends the stored form of `key` to `out` (done before taking the store's lock).
    static void encode(std::string_view key, std::string& out) {
        std::uint8_t packed[kMaxPacked];
        if (const std::string_view code = pack(key, packed); !code.empty()) {
            out.append(code);
        } else {
            out.append(1, '\0');
            out.append(key);
        }
    }

    // The id of a key by its stored form and that form's hash_text.
    std::uint32_t id(std::string_view code, std::uint64_t hash) {
        if ((texts_.size() + 1) * 4 > slots_.size() * 3) grow();
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t tag = hash & ~std::uint64_t{0xffffffffu};
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint64_t s = slots_[i];
            if (s == 0) {
                const auto k = static_cast<std::uint32_t>(texts_.size());
                slots_[i] = tag | (k + 1);
                texts_.push_back(store(code));
                return k;
            }
            if ((s & ~std::uint64_t{0xffffffffu}) == tag) {
                const auto k = static_cast<std::uint32_t>(s) - 1;
                if (text_of(k) == code) return k;
            }
        }
    }

    // Keeps only the keys marked in `live`, renumbered in their order; `renumber[old]` is the new
    // id (kNoKey for a key dropped).
    void keep(const std::vector<std::uint8_t>& live, std::vector<std::uint32_t>& renumber) {
        KeyStore next;
        renumber.assign(texts_.size(), kNoKey);
        for (std::size_t k = 0; k < texts_.size(); ++k)
            if (live[k]) renumber[k] = next.insert_code(text_of(static_cast<std::uint32_t>(k)));
        *this = std::move(next);
    }

    void clear() { *this = KeyStore(); }

private:
    static constexpr std::size_t kMaxPacked = 512;

    // The stored form of a key: a first byte 1 + (length % 4), then six bits per character (the
    // first byte and the stored length together give the key's length: one more character adds
    // six bits, four more add three bytes); or, for any other key, a zero byte and the key's
    // bytes. Empty when the key has another character (the caller then stores the bytes).
    static std::string_view pack(std::string_view key, std::uint8_t* out) {
        static const auto table = [] {
            std::array<std::int8_t, 256> t{};
            t.fill(-1);
            int v = 0;
            for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::int8_t>(v++);
            for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::int8_t>(v++);
            for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(v++);
            t['_'] = static_cast<std::int8_t>(v++);
            t[':'] = static_cast<std::int8_t>(v++);
            return t;
        }();
        const std::size_t packed_size = 1 + (key.size() * 6 + 7) / 8;
        if (packed_size > kMaxPacked) return {};
        std::size_t n = 0;
        out[n++] = static_cast<std::uint8_t>(1 + key.size() % 4);
        std::uint32_t acc = 0;
        int bits = 0;
        for (char c : key) {
            const int v = table[static_cast<unsigned char>(c)];
            if (v < 0) return {};
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out[n++] = static_cast<std::uint8_t>(acc >> bits);
            }
        }
        if (bits > 0) out[n++] = static_cast<std::uint8_t>(acc << (8 - bits));
        return {reinterpret_cast<const char*>(out), n};
    }

    std::string_view text_of(std::uint32_t id) const {
        const char* p = texts_[id];
        std::uint32_t len;
        std::memcpy(&len, p, 4);
        return {p + 4, len};
    }

    const char* store(std::string_view code) {
        char* p = arena_.take(code.size() + 4);
        const auto len = static_cast<std::uint32_t>(code.size());
        std::memcpy(p, &len, 4);
        if (!code.empty()) std::memcpy(p + 4, code.data(), code.size());
        used_ += code.size() + 4;
        return p;
    }

    std::uint32_t insert_code(std::string_view code) {
        return id(code, hash_text(code));  // the caller inserts each text once
    }

    void grow() {
        std::vector<std::uint64_t> next(std::max<std::size_t>(1024, slots_.size() * 2), 0);
        const std::size_t mask = next.size() - 1;
        for (std::uint32_t k = 0; k < texts_.size(); ++k) {
            const std::uint64_t h = hash_text(text_of(k));
            std::size_t i = h & mask;
            while (next[i] != 0) i = (i + 1) & mask;
            next[i] = (h & ~std::uint64_t{0xffffffffu}) | (k + 1);
        }
        slots_ = std::move(next);
    }

    Arena arena_;
    std::vector<const char*> texts_;  // by id: a 4-byte length, then the stored form
    // The high half of the text's hash and id + 1, or 0 for an empty slot.
    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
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

// What the scan of one file found, with the ids of the whole scan.
struct FileScan {
    FileIdentity id;
    // The counted lines in file order, and their keys (only a file's first line of each key is
    // kept: a later line of the same key is always behind it); the keys of lines that count nothing.
    std::vector<CompactEntry> recs;
    std::vector<std::uint32_t> rec_keys;
    std::vector<std::uint32_t> bare_keys;
    std::vector<std::unique_ptr<std::string>> odd_stamps;  // timestamps not of the CLI's form
    std::string min_ts;
    std::uint64_t min_stamp = 0;  // min_ts packed (see CompactEntry::stamp), or only the top bit
    bool has_min = false;
    // Set by each call for the files there are then: the place in the files' order, whether the
    // file is gone (or its scan replaced), and whether it was scanned in this call (until its keys
    // are settled).
    std::uint32_t rank = 0;
    bool gone = false;
    bool fresh = false;
};

// Names of the whole scan to ids.
struct GlobalNames {
    Interner interner;
    std::vector<std::string> out;

    std::uint32_t id(std::string_view name) {
        const std::size_t before = interner.names.size();
        const std::uint32_t k = interner.id(name);
        if (interner.names.size() != before) out.emplace_back(name);
        return k;
    }
};

// What every worker shares: the names and keys of the whole scan (one worker at a time).
struct Shared {
    std::mutex mu;
    KeyStore keys;
    GlobalNames models, sessions, projects;

    void clear() {
        keys.clear();
        models = {};
        sessions = {};
        projects = {};
    }
};

struct Worker {
    std::unordered_map<std::string, ModelPrice, TextHash, std::equal_to<>> prices;
    LocalDays days;
    std::unique_ptr<detail::LineScanner> scanner;
    std::unique_ptr<char[]> buf;
    std::size_t buf_cap = 0;
    // The file being scanned: its lines with ids of its own, its keys' texts and names.
    std::vector<CompactEntry> recs;
    std::vector<std::uint32_t> rec_keys;
    std::vector<std::uint32_t> bare_keys;
    Arena texts;
    std::vector<std::string_view> keys;    // the file's keys, in order of first line
    std::vector<std::uint32_t> key_slots;  // open addressing over `keys`: index + 1, or 0
    std::string codes;                     // the keys' stored forms, one after another
    std::vector<std::size_t> code_ends;
    std::vector<std::uint64_t> hashes;
    Interner models, sessions, projects;
    // Files are read in windows of whole lines of about this size.
    static constexpr std::size_t kWindow = std::size_t{1} << 20;

    const ModelPrice& price(std::string_view model) {
        auto it = prices.find(model);
        if (it == prices.end()) it = prices.emplace(std::string(model), model_price(model)).first;
        return it->second;
    }

    // The file's own number for `key`; false when an earlier line of the file has it.
    bool first_of_key(std::string_view key, std::uint32_t& id) {
        if ((keys.size() + 1) * 2 > key_slots.size()) {
            std::vector<std::uint32_t> next(std::max<std::size_t>(256, key_slots.size() * 2), 0);
            for (std::uint32_t k = 0; k < keys.size(); ++k) {
                std::size_t i = hash_text(keys[k]) & (next.size() - 1);
                while (next[i] != 0) i = (i + 1) & (next.size() - 1);
                next[i] = k + 1;
            }
            key_slots = std::move(next);
        }
        const std::size_t mask = key_slots.size() - 1;
        for (std::size_t i = hash_text(key) & mask;; i = (i + 1) & mask) {
            if (key_slots[i] == 0) {
                id = static_cast<std::uint32_t>(keys.size());
                keys.push_back(key);
                key_slots[i] = id + 1;
                return true;
            }
            if (keys[key_slots[i] - 1] == key) return false;
        }
    }

    void start_file() {
        recs.clear();
        rec_keys.clear();
        bare_keys.clear();
        texts.reset();
        keys.clear();
        // A table grown by a large file is made small again for the next one.
        if (key_slots.size() > 4096) key_slots = {};
        std::fill(key_slots.begin(), key_slots.end(), 0u);
        models.clear();
        sessions.clear();
        projects.clear();
    }

    // Moves the file's lines into `f`, with the ids of the whole scan.
    void finish_file(FileScan& f, Shared& shared) {
        std::vector<std::uint32_t> key_ids(keys.size()), model_ids(models.names.size()),
            session_ids(sessions.names.size()), project_ids(projects.names.size());
        // The keys' stored forms and hashes are made before the lock is taken.
        codes.clear();
        code_ends.clear();
        hashes.clear();
        for (std::string_view k : keys) {
            const std::size_t start = codes.size();
            KeyStore::encode(k, codes);
            code_ends.push_back(codes.size());
            hashes.push_back(hash_text(std::string_view(codes).substr(start)));
        }
        {
            std::lock_guard lock(shared.mu);
            for (std::size_t i = 0, start = 0; i < keys.size(); start = code_ends[i++])
                key_ids[i] = shared.keys.id(std::string_view(codes).substr(start, code_ends[i] - start), hashes[i]);
            for (std::size_t i = 0; i < model_ids.size(); ++i) model_ids[i] = shared.models.id(*models.names[i]);
            for (std::size_t i = 0; i < session_ids.size(); ++i)
                session_ids[i] = shared.sessions.id(*sessions.names[i]);
            for (std::size_t i = 0; i < project_ids.size(); ++i)
                project_ids[i] = shared.projects.id(*projects.names[i]);
        }
        f.recs.assign(recs.begin(), recs.end());  // exactly as large as it must be
        for (CompactEntry& e : f.recs) {
            e.model = model_ids[e.model];
            e.session = session_ids[e.session];
            e.project = project_ids[e.project];
        }
        f.rec_keys.resize(rec_keys.size());
        for (std::size_t i = 0; i < rec_keys.size(); ++i)
            f.rec_keys[i] = rec_keys[i] == kNoKey ? kNoKey : key_ids[rec_keys[i]];
        f.bare_keys.resize(bare_keys.size());
        for (std::size_t i = 0; i < bare_keys.size(); ++i) f.bare_keys[i] = key_ids[bare_keys[i]];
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

class FileSink final : public detail::LineSink {
public:
    FileSink(Worker& w, FileScan& f, const SessionFile& file) : w_(w), f_(f) {
        std::string session = fs::path(file.path).parent_path().filename().string();
        fallback_session_ = w.sessions.id(session.empty() ? std::string_view("unknown") : std::string_view(session));
        project_ = w.projects.id(file.project_folder());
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
            project_ = w_.projects.id(l.cwd.text);
        }
        if (l.has_generic_timestamp && (!has_min_ || l.timestamp.text < min_)) {
            min_.assign(l.timestamp.text);
            has_min_ = true;
        }
        if (!l.has_message_record()) return;
        const bool has_key =
            l.message_id.state == detail::FieldState::Ok && l.request_id.state == detail::FieldState::Ok;
        const bool has_entry = counts(l);
        if (!has_key && !has_entry) return;
        std::uint32_t key = kNoKey;
        if (has_key) {
            // Only the file's first line of a key can count: a later one is always behind it.
            std::string_view text = w_.texts.copy(l.message_id.text, l.request_id.text, ':');
            if (!w_.first_of_key(text, key)) return;
            if (!has_entry) {
                w_.bare_keys.push_back(key);
                return;
            }
        }
        w_.rec_keys.push_back(key);
        CompactEntry& e = w_.recs.emplace_back();
        if (auto packed = pack_stamp(l.timestamp.text)) {
            e.stamp = *packed;
        } else {
            const std::string* text = f_.odd_stamps.emplace_back(std::make_unique<std::string>(l.timestamp.text)).get();
            e.stamp = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text)) | (1ull << 63);
        }
        bool has_model = l.model.state == detail::FieldState::Ok;
        std::string_view model = has_model ? l.model.text : std::string_view("unknown");
        e.model = w_.models.id(model);
        e.session =
            l.session_id.state == detail::FieldState::Ok ? w_.sessions.id(l.session_id.text) : fallback_session_;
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
        auto secs = parse_timestamp_seconds(l.timestamp.text);
        const std::int64_t day = secs ? w_.days.day(*secs) : kNoDate;
        // Four-digit years keep every day well inside 32 bits.
        e.day = day == kNoDate ? kNoDay : static_cast<std::int32_t>(day);
    }

    void finish() {
        f_.has_min = has_min_;
        f_.min_stamp = pack_stamp(min_).value_or(1ull << 63);
        f_.min_ts = std::move(min_);
    }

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

// A counted line in the order of the answer: its packed timestamp (the texts decide when either is
// not of the CLI's form), then its place in scan order: its file's place in the files' order and
// its own in the file.
struct SortItem {
    std::uint64_t stamp;
    std::uint64_t place;  // rank << 32 | index in the file's lines
};

bool item_less(const SortItem& a, const SortItem& b) {
    if (a.stamp != b.stamp) {
        if (!stamp_is_text(a.stamp | b.stamp)) return a.stamp < b.stamp;
        StampText x, y;
        const std::string_view tx = stamp_text(a.stamp, x), ty = stamp_text(b.stamp, y);
        if (tx != ty) return tx < ty;
    }
    return a.place < b.place;
}

// Sorts in `threads` chunks at once, then merges neighbouring runs pairwise, also in parallel.
template <class Run>
void parallel_sort(std::vector<SortItem>& items, unsigned threads, Run&& run) {
    std::size_t n = items.size();
    if (threads <= 1 || n < 8192) {
        std::sort(items.begin(), items.end(), item_less);
        return;
    }
    std::vector<std::size_t> bounds(threads + 1);
    for (unsigned i = 0; i <= threads; ++i) bounds[i] = n * i / threads;
    run(threads, [&](unsigned t) { std::sort(items.begin() + bounds[t], items.begin() + bounds[t + 1], item_less); });
    std::vector<SortItem> buf(n);
    while (bounds.size() > 2) {
        std::size_t runs = bounds.size() - 1, pairs = runs / 2;
        std::vector<std::size_t> next;
        for (std::size_t p = 0; p < pairs; ++p) next.push_back(bounds[2 * p]);
        if (runs % 2) next.push_back(bounds[runs - 1]);
        next.push_back(n);
        run(static_cast<unsigned>(pairs + runs % 2), [&](unsigned p) {
            if (p < pairs) {
                std::merge(items.begin() + bounds[2 * p], items.begin() + bounds[2 * p + 1],
                           items.begin() + bounds[2 * p + 1], items.begin() + bounds[2 * p + 2],
                           buf.begin() + bounds[2 * p], item_less);
            } else {
                std::copy(items.begin() + bounds[runs - 1], items.end(), buf.begin() + bounds[runs - 1]);
            }
        });
        items.swap(buf);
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

// Threads for the walk: a stat costs a few microseconds of system time, so an unchanged walk of
// 4,500 files in 1,600 folders takes 8 ms on 4 threads and 7 on 8 (fewer threads on few folders).
constexpr std::size_t kWalkThreads = 8;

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
            // By path; all start with the projects folder and this project's name.
            const std::size_t skip = root.size() + projects[i].size() + 2;
            std::sort(found[i].begin(), found[i].end(), [skip](const Found& a, const Found& b) {
                return std::string_view(a.path).substr(skip) < std::string_view(b.path).substr(skip);
            });
        }
    });
    ::close(root_fd);
    std::size_t total = 0;
    for (const auto& f : found) total += f.size();
    files.reserve(total);
    for (std::size_t i = 0; i < projects.size(); ++i)
        for (auto& f : found[i])
            files.push_back({std::move(f.path), static_cast<std::uint32_t>(root.size() + 1),
                             static_cast<std::uint32_t>(projects[i].size()), f.st, f.has_st});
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
    // The last call's files in the walk's order, as the map holds them (null for a file not kept):
    // a call that walks the same paths finds each scan here without hashing its path.
    std::vector<const std::string*> walk_paths;
    std::vector<const std::shared_ptr<FileScan>*> walk_scans;
    std::vector<FileIdentity> walk_ids;
    std::shared_ptr<ScanResult> last;     // the answer for exactly the kept files
    std::vector<const FileScan*> owners;  // the file of each of its entries
    std::vector<std::uint64_t> stamps;    // and the timestamp of each
    Shared shared;                        // names and keys of the kept scans

    void reset() {
        files.clear();
        walk_paths.clear();
        walk_scans.clear();
        walk_ids.clear();
        last.reset();
        owners = {};
        stamps = {};
        shared.clear();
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

std::uint64_t place_of(const FileScan& f, std::size_t index) {
    return (std::uint64_t{f.rank} << 32) | index;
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

    // 1. Every file that is not as it was when it was last scanned is scanned on its own. The walk
    // read each file's metadata: a file is as it was when its identity is the same.
    const std::size_t n = files.size();
    std::vector<const std::shared_ptr<FileScan>*> found(n, nullptr);
    std::vector<const std::string*> found_path(n, nullptr);
    std::vector<std::size_t> todo;
    {
        const bool same_walk = cache.walk_paths.size() == n;
        for (std::size_t i = 0; i < n; ++i) {
            if (files[i].has_st) {
                const FileIdentity id = identity_of(files[i].st);
                if (same_walk && cache.walk_paths[i] && *cache.walk_paths[i] == files[i].path) {
                    if (id == cache.walk_ids[i]) found[i] = cache.walk_scans[i];
                    found_path[i] = cache.walk_paths[i];
                } else if (auto it = cache.files.find(files[i].path); it != cache.files.end()) {
                    if (id == it->second->id) found[i] = &it->second;
                    found_path[i] = &it->first;
                }
            }
            if (!found[i]) todo.push_back(i);
        }
        // Every file as it was and none gone: the answer is the last one.
        if (todo.empty() && cache.files.size() == n && cache.last) {
            LOG_DEBUG("Usage scan: {} files, none changed; gather {:.1f} ms, check {:.1f} ms", n, gather_ms,
                      ms_since(t1));
            return cache.last;
        }
    }
    std::shared_ptr<ScanResult> previous = std::move(cache.last);  // the last answer, in the kept order
    std::vector<const FileScan*> previous_owners = std::move(cache.owners);
    std::vector<std::uint64_t> previous_stamps = std::move(cache.stamps);
    cache.walk_paths.clear();
    cache.walk_scans.clear();
    cache.walk_ids.clear();

    std::vector<std::shared_ptr<FileScan>> fresh(todo.size());
    {
        unsigned threads = thread_count(todo.size());
        std::vector<Worker> workers(threads);
        std::atomic<std::size_t> next{0};
        run_parallel(threads, [&](unsigned t) {
            Worker& w = workers[t];
            w.scanner = detail::make_line_scanner();
            for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < todo.size();) {
                const std::size_t i = todo[k];
                auto scan = std::make_shared<FileScan>();
                w.start_file();
                FileSink sink(w, *scan, files[i]);
                if (w.scan_file(files[i].path, scan->id, sink)) {
                    sink.finish();
                    w.finish_file(*scan, cache.shared);
                } else {
                    // An unreadable file, or one that is not text, counts nothing.
                    const FileIdentity id = scan->id;
                    scan = std::make_shared<FileScan>();
                    scan->id = id;
                }
                scan->fresh = true;
                fresh[k] = std::move(scan);
            }
        });
    }

    // The scans of this call's files; the kept scans of files gone or changed stay alive (marked
    // gone) until this call is done.
    std::vector<std::shared_ptr<FileScan>> scans(n);
    for (std::size_t i = 0, k = 0; i < n; ++i) scans[i] = found[i] ? *found[i] : fresh[k++];
    std::vector<std::shared_ptr<FileScan>> retired;
    for (auto& [path, scan] : cache.files) scan->gone = true;
    for (const auto& scan : scans) scan->gone = false;
    for (auto it = cache.files.begin(); it != cache.files.end();) {
        if (it->second->gone) {
            retired.push_back(std::move(it->second));
            it = cache.files.erase(it);
        } else {
            ++it;
        }
    }
    for (std::size_t i : todo) {
        if (scans[i]->id.size < 0) {
            found_path[i] = nullptr;
            continue;
        }
        auto [it, _] = cache.files.insert_or_assign(files[i].path, scans[i]);
        found[i] = &it->second;
        found_path[i] = &it->first;
    }
    const double read_ms = ms_since(t1);
    const auto t2 = Clock::now();
    const unsigned threads = thread_count(n);

    // 2. Files by their earliest timestamp; files without one first; ties keep the gathering order.
    // Sorted on a packed copy of each file's earliest timestamp (its text decides when either is
    // not of the CLI's form).
    struct RankItem {
        std::uint64_t stamp;
        FileScan* file;
        std::uint32_t index;
        bool has_min;
    };
    std::vector<RankItem> ranked(n);
    for (std::size_t i = 0; i < n; ++i)
        ranked[i] = {scans[i]->min_stamp, scans[i].get(), static_cast<std::uint32_t>(i), scans[i]->has_min};
    std::sort(ranked.begin(), ranked.end(), [](const RankItem& x, const RankItem& y) {
        if (x.has_min != y.has_min) return !x.has_min;
        if (x.has_min) {
            if (stamp_is_text(x.stamp | y.stamp)) {
                if (x.file->min_ts != y.file->min_ts) return x.file->min_ts < y.file->min_ts;
            } else if (x.stamp != y.stamp) {
                return x.stamp < y.stamp;
            }
        }
        return x.index < y.index;
    });
    std::vector<FileScan*> in_order(n);
    for (std::size_t p = 0; p < n; ++p) {
        in_order[p] = ranked[p].file;
        in_order[p]->rank = static_cast<std::uint32_t>(p);
    }
    ranked = {};

    // 3. Duplicate keys: the first line of each key in the files' order counts. Settled again over
    // every kept line (one pass over small ids); a kept file's line that starts or stops counting
    // means the last order cannot be reused.
    KeyStore& key_store = cache.shared.keys;
    std::vector<std::uint8_t> held(key_store.size(), 0);
    bool flipped = false;
    std::size_t counted = 0;
    for (FileScan* f : in_order) {
        for (std::uint32_t& k : f->rec_keys) {
            const std::uint32_t key = k & ~kDup;
            if (key == kNoKey) {
                ++counted;
                continue;
            }
            const std::uint32_t dup = held[key] != 0 ? kDup : 0;
            held[key] = 1;
            if (!f->fresh && (k & kDup) != dup) flipped = true;
            k = key | dup;
            counted += dup == 0;
        }
        for (std::uint32_t k : f->bare_keys) held[k] = 1;
        f->fresh = false;
    }
    // Keys no file holds any more are dropped once they are as many as those held.
    if (const auto live = static_cast<std::size_t>(std::count(held.begin(), held.end(), 1));
        key_store.size() > 2 * live + 4096) {
        std::vector<std::uint32_t> renumber;
        key_store.keep(held, renumber);
        for (FileScan* f : in_order) {
            for (std::uint32_t& k : f->rec_keys)
                if ((k & ~kDup) != kNoKey) k = renumber[k & ~kDup] | (k & kDup);
            for (std::uint32_t& k : f->bare_keys) k = renumber[k];
        }
    }
    held = {};
    const double settle_ms = ms_since(t2);
    const auto t3 = Clock::now();

    // 4. The counted lines in order of timestamp text (ties keep scan order): the last answer's
    // lines of files still there merged with the new scans' lines when no kept line started or
    // stopped counting, else every line sorted.
    const bool partial = previous && previous_owners.size() == previous->entries.size() &&
                         previous_stamps.size() == previous->entries.size() && !flipped;
    std::vector<const CompactEntry*> entries;
    std::vector<const FileScan*> owners;
    std::vector<std::uint64_t> stamps;
    if (partial) {
        std::vector<SortItem> items;
        for (std::size_t i : todo) {
            const FileScan& f = *scans[i];
            for (std::size_t j = 0; j < f.recs.size(); ++j)
                if (!(f.rec_keys[j] & kDup)) items.push_back({f.recs[j].stamp, place_of(f, j)});
        }
        std::sort(items.begin(), items.end(), item_less);
        // The last order is changed in place when nothing else holds the last answer (only this
        // cache hands it out; the answers kept beside it hold it weakly, to compare).
        if (previous.use_count() == 1)
            entries = std::move(previous->entries);
        else
            entries = previous->entries;
        owners = std::move(previous_owners);
        stamps = std::move(previous_stamps);
        // Without the lines of files gone or changed (their scans are retired, marked gone).
        std::size_t m = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (owners[i]->gone) continue;
            entries[m] = entries[i];
            owners[m] = owners[i];
            stamps[m] = stamps[i];
            ++m;
        }
        // Merged from the back: new lines mostly come last. A kept line's record is not read: its
        // timestamp is kept beside it, and its file is read only when the timestamps tie.
        auto fresh_first = [&](const SortItem& fresh, std::size_t i) {
            const std::uint64_t stamp = stamps[i];
            if (fresh.stamp != stamp && !stamp_is_text(fresh.stamp | stamp)) return fresh.stamp < stamp;
            const FileScan* owner = owners[i];
            return item_less(
                fresh, SortItem{stamp, place_of(*owner, static_cast<std::size_t>(entries[i] - owner->recs.data()))});
        };
        entries.resize(m + items.size());
        owners.resize(m + items.size());
        stamps.resize(m + items.size());
        for (std::size_t i = m, j = items.size(), k = m + items.size(); j > 0;) {
            --k;
            if (i > 0 && fresh_first(items[j - 1], i - 1)) {
                --i;
                entries[k] = entries[i];
                owners[k] = owners[i];
                stamps[k] = stamps[i];
            } else {
                --j;
                const FileScan* f = in_order[items[j].place >> 32];
                entries[k] = &f->recs[items[j].place & 0xffffffffu];
                owners[k] = f;
                stamps[k] = items[j].stamp;
            }
        }
    } else {
        std::vector<SortItem> items;
        items.reserve(counted);
        for (const FileScan* f : in_order)
            for (std::size_t j = 0; j < f->recs.size(); ++j)
                if (!(f->rec_keys[j] & kDup)) items.push_back({f->recs[j].stamp, place_of(*f, j)});
        parallel_sort(items, threads, [](unsigned k, auto&& fn) { run_parallel(k, fn); });
        // Room for lines added later, so the next calls merge in place without moving every line.
        const std::size_t room = counted + counted / 16 + 1024;
        entries.reserve(room);
        owners.reserve(room);
        stamps.reserve(room);
        for (const SortItem& it : items) {
            const FileScan* f = in_order[it.place >> 32];
            entries.push_back(&f->recs[it.place & 0xffffffffu]);
            owners.push_back(f);
            stamps.push_back(it.stamp);
        }
    }
    previous.reset();
    previous_owners = {};
    previous_stamps = {};
    retired.clear();
    LOG_DEBUG(
        "Usage scan: {} files ({} scanned, {} kept), {} entries, {}; gather {:.1f} ms, read and parse {:.1f} ms, "
        "de-duplicate {:.1f} ms, order {:.1f} ms; {} keys in {} bytes",
        n, todo.size(), n - todo.size(), entries.size(), partial ? "kept order merged" : "every line sorted", gather_ms,
        read_ms, settle_ms, ms_since(t3), key_store.size(), key_store.bytes());

    auto result = std::make_shared<ScanResult>();
    result->entries = std::move(entries);
    result->models = cache.shared.models.out;
    result->sessions = cache.shared.sessions.out;
    result->projects = cache.shared.projects.out;
    std::vector<FileIdentity> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = scans[i]->id;
    result->holds.reserve(n);
    for (auto& sc : scans) result->holds.push_back(std::move(sc));
    cache.owners = std::move(owners);
    cache.stamps = std::move(stamps);
    cache.walk_paths = std::move(found_path);
    cache.walk_scans = std::move(found);
    cache.walk_ids = std::move(ids);
    // Reading and sorting used buffers as large as the files and all the lines: give that memory back.
    if (todo.size() > 64 || !partial) ::malloc_trim(0);
    // Shared, not copied: the answer and the kept copy are one.
    cache.last = std::move(result);
    return cache.last;
}

}  // namespace detail

std::vector<UsageEntry> collect_usage_entries(const fs::path& claude_dir) {
    const auto scan = detail::scan_usage(claude_dir);
    const detail::ScanResult& r = *scan;
    std::vector<UsageEntry> out;
    out.reserve(r.entries.size());
    for (const detail::CompactEntry* e : r.entries) {
        detail::StampText buf;
        out.push_back(UsageEntry{std::string(r.timestamp(*e, buf)), r.models[e->model], r.sessions[e->session],
                                 r.projects[e->project], e->input, e->output, e->cache_creation, e->cache_read,
                                 e->cost});
    }
    return out;
}

}  // namespace varnel::commands::usage
