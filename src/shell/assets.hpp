// The embedded front-end: every file of web/dist compressed with brotli and gzip at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::shell {

struct Asset {
    std::string_view path;          // "/index.html", "/assets/index-abc123.js"
    std::string_view content_type;  // "text/html; charset=utf-8", ...
    std::size_t raw_size;
    std::string_view brotli;
    std::string_view gzip;
};

namespace assets_data {
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace assets_data

// The entry whose key equals the path exactly, or nullptr.
const Asset* find_asset(std::string_view path);

// Resolve a request path (query already removed, still percent-encoded) to an asset with the
// fallbacks of the pages: drop one trailing "/", decode escapes, "" means "index.html"; then
// try the path, path + ".html", path + "/index.html", and finally "/index.html".
const Asset* resolve_asset(std::string_view request_path);

// The decompressed bytes of an asset.
std::string decompress(const Asset& asset);

// The pages' content-security policy.
std::string content_security_policy();

std::vector<const Asset*> all_assets();

}  // namespace varnel::shell
