// Unicode helpers (ICU) and a regular-expression wrapper (PCRE2 with UTF and UCP, JIT).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varnel::support::text {

// Full Unicode lower/upper-case mapping of UTF-8 text.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string trim(std::string_view s);                              // Unicode white space at both ends
bool starts_with_ci(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, unsigned cp);
// First n Unicode scalar values.
std::string take_chars(std::string_view s, std::size_t n);
// A text as a debug view shows it: in double quotes, with quotes, backslashes and control
// characters escaped (\n, \r, \t, other controls as \u{hex}).
std::string debug_quoted(std::string_view s);

// An optional value as the logs show it: Some("text") (quoted as above), Some(3), or None.
std::string debug_optional(const std::optional<std::string>& v);
template <class Int>
requires std::is_integral_v<Int> std::string debug_optional(const std::optional<Int>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

class Regex {
public:
    // Throws varnel::Error with the compile error.
    explicit Regex(std::string_view pattern, bool case_insensitive = false);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool search(std::string_view subject) const;
    // Whole match and groups of the first match (unset groups are empty nullopt).
    std::optional<std::vector<std::optional<std::string>>> match(std::string_view subject) const;
    // Every non-overlapping whole match.
    std::vector<std::string> find_all(std::string_view subject) const;
    // Every non-overlapping match with its groups (index 0 the whole match; unset groups nullopt).
    std::vector<std::vector<std::optional<std::string>>> find_all_groups(std::string_view subject) const;
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::support::text
