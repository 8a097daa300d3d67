// A small blocking HTTP client (libcurl).
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace varnel::support::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
    std::chrono::milliseconds timeout{30000};
};

struct Response {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
};

// Throws varnel::Error with curl's description when the request cannot be made.
Response send(const Request& req);

}  // namespace varnel::support::http
