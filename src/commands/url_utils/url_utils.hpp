// API endpoint addresses: reduce a typed address to its base, or complete it to the full
// endpoint of a chat-completions or messages API.
#pragma once

#include <string>
#include <string_view>

namespace varnel::commands::url_utils {

// The endpoint kind a caller wants.
enum class ApiFormat {
    OpenAI,     // "/v1/chat/completions"
    Anthropic,  // "/v1/messages"
};

// Trims white space and trailing slashes, then cuts the first known endpoint suffix
// ("/v1/chat/completions", "/chat/completions", "/v1/messages", "/messages", "/v1") off the end.
std::string extract_base_url(std::string_view url);

// The full endpoint address of `url` for `format`: kept when it already ends with the endpoint
// name, completed after a trailing "/v1", otherwise its base followed by the full endpoint path.
std::string normalize_api_endpoint(std::string_view url, ApiFormat format);

}  // namespace varnel::commands::url_utils
