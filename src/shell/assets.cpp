#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <unordered_map>

#include "support/json.hpp"

namespace varnel::shell {

namespace {

const std::unordered_map<std::string_view, const Asset*>& index() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, const Asset*>();
        for (std::size_t i = 0; i < assets_data::kAssetCount; ++i)
            m->emplace(assets_data::kAssets[i].path, &assets_data::kAssets[i]);
        return m;
    }();
    return *map;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

const Asset* find_asset(std::string_view path) {
    const auto& m = index();
    auto it = m.find(path);
    return it == m.end() ? nullptr : it->second;
}

const Asset* resolve_asset(std::string_view request_path) {
    std::string_view p = request_path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode(p);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (const Asset* a = find_asset(path)) return a;
    if (const Asset* a = find_asset(path + ".html")) return a;
    if (const Asset* a = find_asset(path + "/index.html")) return a;
    return find_asset("/index.html");
}

std::string decompress(const Asset& asset) {
    std::string out(asset.raw_size, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
        throw varnel::Error("Failed to decompress asset " + std::string(asset.path));
    out.resize(size);
    return out;
}

std::string content_security_policy() {
    // The pages load scripts only from the application's own origin, may use inline styles,
    // show images from their origin and from blob/data URLs, and may connect to their own origin
    // (HTTP and WebSocket) and to any http or https address. No page may frame them: a framed
    // page would run with the token in its storage.
    return "default-src 'self'; "
           "img-src 'self' asset: https://asset.localhost http://asset.localhost varnel: blob: data:; "
           "style-src 'self' 'unsafe-inline'; "
           "script-src 'self' 'unsafe-eval'; "
           "connect-src 'self' ipc: https://ipc.localhost https://* http://*; "
           "frame-ancestors 'none'";
}

std::vector<const Asset*> all_assets() {
    std::vector<const Asset*> out;
    for (std::size_t i = 0; i < assets_data::kAssetCount; ++i) out.push_back(&assets_data::kAssets[i]);
    return out;
}

}  // namespace varnel::shell
