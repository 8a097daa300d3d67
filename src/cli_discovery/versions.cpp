// Version texts: parsing, ordering and extraction from `--version` output.
#include <charconv>

#include "cli_discovery/cli_discovery.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::cli_discovery {

// Reduces version texts to lists of numbers and compares them part by part. compare_versions drops
// a leading v first, which suits folder names such as v20.1.0, while candidate_before ranks search
// results by kind and only then by version. extract_version supplies the texts that
// candidate_before compares.
static constexpr std::string_view kLogTarget = "varnel::cli_discovery::versions";

namespace {

// An unsigned 32-bit number: an optional '+' then decimal digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A piece that is not a plain number is dropped, not counted as zero: "1.2.3" gives 1, 2, 3, while
// "1.x.3" gives 1, 3.
std::vector<std::uint32_t> numeric_parts(std::string_view s) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto piece = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (auto n = parse_u32(piece)) out.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Missing parts count as 0, so 1.2 equals 1.2.0 and comes before 1.2.1.
std::strong_ordering compare_parts(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    auto n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x = i < a.size() ? a[i] : 0;
        std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

}  // namespace

std::vector<std::uint32_t> parse_version_parts(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return numeric_parts(text);
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    return compare_parts(parse_version_parts(a), parse_version_parts(b));
}

// Two candidates of one kind without versions, or with equal ones, give false both ways round, as
// the sort requires. A missing version never goes ahead within its kind.
bool candidate_before(const BinaryCandidate& a, const BinaryCandidate& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (!a.version) return false;
    if (!b.version) return true;
    // Versions of candidates are compared as written: no "v" stripping here.
    return compare_parts(numeric_parts(*a.version), numeric_parts(*b.version)) == std::strong_ordering::greater;
}

// At least three dotted numbers are needed, so "1.2" gives nullopt. A suffix stays in the result:
// "1.2.3-beta.1" is returned whole. A failure in the regex code counts as no version.
std::optional<std::string> extract_version(std::string_view output) {
    std::string text = support::files::lossy_utf8(output);
    LOG_DEBUG("Raw version output: {}", text);
    try {
        support::text::Regex re(R"((\d+\.\d+\.\d+(?:-[a-zA-Z0-9.-]+)?(?:\+[a-zA-Z0-9.-]+)?))");
        auto m = re.match(text);
        if (m && m->size() > 1 && (*m)[1]) {
            LOG_DEBUG("Extracted version: {}", *(*m)[1]);
            return *(*m)[1];
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    LOG_DEBUG("No version found in output");
    return std::nullopt;
}

}  // namespace varnel::cli_discovery
