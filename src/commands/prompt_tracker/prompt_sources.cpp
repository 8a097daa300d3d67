#include "commands/prompt_tracker/prompt_sources.hpp"

#include <algorithm>

#include "support/crypto.hpp"

namespace varnel::commands::prompt_tracker {

namespace {

std::string_view trimmed(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool in_window(const SentPrompt& s, std::int64_t prompt_time) {
    // Records of older versions carry no text and are taken by their index alone.
    if (!s.sent_at || !s.digest) return true;
    return prompt_time >= *s.sent_at - kSentEarlySlack && prompt_time <= *s.sent_at + kSentLateWindow;
}

}  // namespace

std::string prompt_digest(std::string_view text) {
    return support::crypto::sha256_hex(trimmed(text));
}

std::vector<std::optional<std::size_t>> match_sent_prompts(const std::vector<PromptRecord>& prompts,
                                                           const std::vector<SentPrompt>& sent) {
    std::vector<std::optional<std::size_t>> matches(prompts.size());
    std::vector<bool> used(sent.size(), false);
    // Records in the order they were sent: the earlier record takes the earlier prompt.
    std::vector<std::size_t> order(sent.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return sent[a].sent_at.value_or(0) < sent[b].sent_at.value_or(0);
    });
    // By text and time.
    for (std::size_t p = 0; p < prompts.size(); ++p) {
        const std::string digest = prompt_digest(prompts[p].text);
        std::optional<std::size_t> best;
        for (auto i : order) {
            if (used[i] || !sent[i].digest || *sent[i].digest != digest || !in_window(sent[i], prompts[p].timestamp))
                continue;
            if (sent[i].key == prompts[p].index) {  // the index it was given, when that fits too
                best = i;
                break;
            }
            if (!best) best = i;
        }
        if (best) {
            used[*best] = true;
            matches[p] = best;
        }
    }
    // By index, for records of older versions, which hold no text.
    for (std::size_t p = 0; p < prompts.size(); ++p) {
        if (matches[p]) continue;
        for (auto i : order) {
            if (used[i] || sent[i].digest || sent[i].key != prompts[p].index) continue;
            used[i] = true;
            matches[p] = i;
            break;
        }
    }
    return matches;
}

void apply_sources(std::vector<PromptRecord>& prompts, const std::vector<std::optional<std::size_t>>& matches) {
    for (std::size_t p = 0; p < prompts.size(); ++p) prompts[p].source = matches[p] ? "project" : "cli";
}

std::uint64_t next_prompt_key(const std::vector<PromptRecord>& prompts, const std::vector<SentPrompt>& sent,
                              const std::vector<std::optional<std::size_t>>& matches, const std::string& digest,
                              std::int64_t now) {
    std::vector<bool> matched(sent.size(), false);
    for (const auto& m : matches)
        if (m) matched[*m] = true;
    if (prompts.size() == 1 && !matches.back()) {
        const auto& last = prompts.back();
        const bool taken =
            std::any_of(sent.begin(), sent.end(), [&](const SentPrompt& s) { return s.key == last.index; });
        if (!taken && last.timestamp >= now - kSentEarlySlack && prompt_digest(last.text) == digest) return last.index;
    }
    // Past every record still in use: one that names a prompt, or one still waiting for its prompt.
    // Only a record whose prompt never came (older than the window) may be replaced.
    std::uint64_t key = prompts.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const bool waiting = sent[i].sent_at && *sent[i].sent_at + kSentLateWindow >= now;
        if (matched[i] || waiting) key = std::max(key, sent[i].key + 1);
    }
    return key;
}

}  // namespace varnel::commands::prompt_tracker
