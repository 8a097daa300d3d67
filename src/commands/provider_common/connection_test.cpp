/*
 * Builds a provider's test address, sends one GET request to it and judges from the status alone
 * whether the endpoint answered.
 */
#include "commands/provider_common/connection_test.hpp"

#include "support/http.hpp"
#include "support/json.hpp"

namespace varnel::commands::provider_common {

// The suffix brings its own slash: "host/v1//" and "/models" give "host/v1/models".
std::string join_trimmed(const std::string& base_url, const std::string& suffix) {
    std::string url = base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + suffix;
}

long probe_endpoint(const std::string& url, const std::optional<EndpointHeader>& header,
                    std::chrono::milliseconds timeout, std::string* body) {
    support::http::Request req;
    req.method = "GET";
    req.url = url;
    req.timeout = timeout;
    if (header) {
        // A line break would end the header and let the value write further ones.
        if (header->value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw varnel::Error("the key holds a line break or NUL character and cannot be sent in a header");
        req.headers[header->name] = header->value;
    }
    auto answer = support::http::send(req);
    // Filled whatever the status, error answers included; left untouched when send throws.
    if (body) *body = std::move(answer.body);
    return answer.status;
}

// An unfollowed redirect such as 302 counts as not reachable, as do 403, 404 and 500.
bool counts_as_reachable(long status) {
    return (status >= 200 && status <= 299) || status == 401;
}

}  // namespace varnel::commands::provider_common
