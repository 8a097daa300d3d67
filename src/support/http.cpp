/*
 * Carries out one blocking HTTP request through libcurl. send turns the Request into options on a
 * handle made for that call, and while curl_easy_perform runs, on_body and on_header fill the
 * Response it will return. The handle and the header list are freed on return and on throw; the
 * flag guarding curl's global setup is the state that calls share.
 */
#include "support/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "support/json.hpp"

namespace varnel::support::http {

namespace {

std::once_flag g_init;

// curl may deliver a body in several pieces, so they are appended; returning a count other than
// size * n makes curl abort the transfer.
size_t on_body(char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
}

// Receives one header line per call. A line without a colon is skipped, and a name that comes
// again overwrites the earlier value.
size_t on_header(char* p, size_t size, size_t n, void* ud) {
    std::string_view line(p, size * n);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name;
        for (char c : line.substr(0, colon)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        (*static_cast<std::map<std::string, std::string>*>(ud))[name] = std::string(value);
    }
    return size * n;
}

}  // namespace

Response send(const Request& req) {
    std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw varnel::Error("Failed to create HTTP client");
    Response res;
    curl_slist* headers = nullptr;
    // curl drops a header written as "Name:" with nothing after it; "Name;" sends it empty.
    for (const auto& [k, v] : req.headers)
        headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hguard(headers, curl_slist_free_all);
    curl_easy_setopt(h.get(), CURLOPT_URL, req.url.c_str());
    // An address from a page or a settings file is spoken to over HTTP only: curl would otherwise
    // also read local files (file://) or talk other protocols to local services.
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
        // curl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer ends. The explicit size lets it hold NUL bytes.
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that a
    // HEAD answer never has.
    if (req.method == "HEAD") curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &res.body);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &res.headers);
    curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, "");
    CURLcode rc = curl_easy_perform(h.get());
    // An HTTP error status is not a failure here: a 404 returns normally with status 404, while a
    // refused connection or a timeout throws.
    if (rc != CURLE_OK) throw varnel::Error(curl_easy_strerror(rc));
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &res.status);
    return res;
}

}  // namespace varnel::support::http
