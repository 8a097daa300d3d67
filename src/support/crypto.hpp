// Digests, base64, random ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::support::crypto {

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
std::string base64_encode(std::string_view data);
// Strict standard base64 (RFC 4648, padding required); nullopt on any invalid input.
std::optional<std::string> base64_decode(std::string_view text);
// Random UUID v4 in lower-case hyphenated form.
std::string uuid_v4();
// Random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace varnel::support::crypto
