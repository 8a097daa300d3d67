// The connection test that the Codex and Gemini provider lists share: one GET request to the
// provider's models address, with the key in the header that engine's API takes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace varnel::commands::provider_common {

inline constexpr std::chrono::milliseconds kConnectionTestTimeout{10000};

// `base_url` with every trailing "/" removed, followed by `suffix`.
std::string join_trimmed(const std::string& base_url, const std::string& suffix);

struct EndpointHeader {
    std::string name;
    std::string value;
};

// Sends GET `url` (redirects are not followed, so the key goes to this address only) and returns
// the answer's status. Throws varnel::Error with the client's description when no answer comes
// within `timeout`, and when the header value holds a line break or NUL.
// `body`, when given, receives the answer's body.
long probe_endpoint(const std::string& url, const std::optional<EndpointHeader>& header,
                    std::chrono::milliseconds timeout = kConnectionTestTimeout, std::string* body = nullptr);

// 2xx, and 401: the endpoint answered (a refused key still proves it reachable).
bool counts_as_reachable(long status);

}  // namespace varnel::commands::provider_common
