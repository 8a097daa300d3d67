// Search texts for the code index, made from a prompt and from recent conversation messages:
// English and Chinese keywords, file paths, called names and identifiers, and the queries built
// from them. Pure text work; nothing here reads or writes anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace varnel::commands::code_index {

struct ExtractedKeywords {
    std::vector<std::string> english;     // at most 12, lower case
    std::vector<std::string> chinese;     // at most 5
    std::string combined;                 // english then chinese, joined by spaces
    std::vector<std::string> individual;  // longer English words and the first Chinese terms
};

struct HistoryMessage {
    std::string role;
    std::string content;
};

// A set of texts that remembers the order in which they were first added.
class TextSet {
public:
    void insert(std::string value);
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const std::vector<std::string>& items() const { return items_; }

private:
    std::vector<std::string> items_;
    std::unordered_set<std::string> seen_;
};

struct ExtractedContext {
    TextSet files, functions, modules, keywords;
};

// The prompt's keywords, English and Chinese apart, with their combined text.
ExtractedKeywords extract_keywords_by_language(std::string_view prompt);
// Only the combined text of the above.
std::string extract_keywords(std::string_view prompt);
std::vector<std::string> generate_search_queries(const ExtractedKeywords& keywords, bool multi_round);
ExtractedContext extract_context_from_history(const std::vector<HistoryMessage>& messages);
std::string generate_smart_query(std::string_view prompt, const ExtractedContext& context);
// The longest leading part of at most n bytes that ends on a character boundary; the first
// character whole when even that is longer than n. Never empty for a non-empty text.
std::string truncate_at_char_boundary(std::string_view text, std::size_t n);

}  // namespace varnel::commands::code_index
