// Standard reason phrases of HTTP status codes.
#pragma once

#include <string>
#include <string_view>

namespace varnel::support::http {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(long status);

// "404 Not Found"; "299 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

}  // namespace varnel::support::http
