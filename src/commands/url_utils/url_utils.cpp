/*
 * Reduces an API address to its base or completes it to a full endpoint by comparing text
 * suffixes, without parsing the URL. Both functions first strip the ends, so a trailing slash
 * cannot hide a suffix. Completion falls back on the reduction when the address ends in neither
 * the wanted endpoint nor "/v1".
 */
#include "commands/url_utils/url_utils.hpp"

#include <array>

#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::url_utils {

static constexpr std::string_view kLogTarget = "varnel::commands::url_utils::url_utils";

namespace {

// Tried in this order; only the first match is removed.
constexpr std::array<std::string_view, 5> kEndpointSuffixes{
    "/v1/chat/completions", "/chat/completions", "/v1/messages", "/messages", "/v1",
};

std::string clean(std::string_view url) {
    std::string s = support::text::trim(url);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string extract_base_url(std::string_view url) {
    std::string s = clean(url);
    for (auto suffix : kEndpointSuffixes) {
        if (std::string_view(s).ends_with(suffix)) {
            std::string base = s.substr(0, s.size() - suffix.size());
            LOG_DEBUG("Extracted base URL: '{}' from '{}'", base, s);
            return base;
        }
    }
    return s;
}

std::string normalize_api_endpoint(std::string_view url, ApiFormat format) {
    const bool openai = format == ApiFormat::OpenAI;
    const std::string_view label = openai ? "OpenAI" : "Anthropic";
    const std::string_view endpoint = openai ? "/chat/completions" : "/messages";

    std::string s = clean(url);
    if (std::string_view(s).ends_with(endpoint)) {
        LOG_DEBUG("{} URL already contains {}: {}", label, endpoint, s);
        return s;
    }
    if (std::string_view(s).ends_with("/v1")) {
        std::string result = s + std::string(endpoint);
        LOG_DEBUG("{} URL with /v1, appending {}: {}", label, endpoint, result);
        return result;
    }
    std::string result = extract_base_url(s) + "/v1" + std::string(endpoint);
    LOG_DEBUG("{} URL normalized from '{}' to '{}'", label, s, result);
    return result;
}

}  // namespace varnel::commands::url_utils
