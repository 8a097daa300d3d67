/*
 * Wraps OpenSSL's digests and random source, and does hex and base64 in plain code. The digest
 * functions share digest(), the random ids share random_bytes(), and both lead through hex() to
 * lower-case text. A failure in OpenSSL throws std::runtime_error, while malformed base64 is an
 * ordinary result, nullopt.
 */
#include "support/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace varnel::support::crypto {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = d[p[i] >> 4];
        out[2 * i + 1] = d[p[i] & 15];
    }
    return out;
}

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // len comes back as the digest's real length, 32 bytes for SHA-256 and 16 for MD5, so hex()
    // reads only the filled part of the buffer.
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
    return hex(out, len);
}

void random_bytes(unsigned char* p, std::size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    return digest(EVP_sha256(), data);
}
std::string md5_hex(std::string_view data) {
    return digest(EVP_md5(), data);
}

std::string base64_encode(std::string_view data) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t i = 0;
    // Adding to i instead of subtracting from size() keeps an empty or one-byte input from
    // wrapping the unsigned length.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == data.size()) {
        // One byte is left over: "M" is 77, its top six bits give 19 ("T") and its low two,
        // shifted up, give 16 ("Q"), so the result is "TQ==".
        unsigned v = b[i] << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes and decodes to an empty string, not nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = val(text[i]), b = val(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        char c3 = text[i + 2], c4 = text[i + 3];
        // Padding counts only in the last group; elsewhere val() returns -1 for '=' and the text
        // is refused. For "TQ==" b is 16, with its low four bits clear, and the byte is 77; "TR=="
        // has b 17 and is refused.
        if (last && c3 == '=' && c4 == '=') {
            if (b & 15) return std::nullopt;  // non-canonical trailing bits
            out += static_cast<char>((a << 2) | (b >> 4));
            break;
        }
        int c = val(c3);
        if (c < 0) return std::nullopt;
        if (last && c4 == '=') {
            // The low two bits of c do not reach the output; accepting set ones would let several
            // texts decode to the same bytes.
            if (c & 3) return std::nullopt;
            out += static_cast<char>((a << 2) | (b >> 4));
            out += static_cast<char>(((b & 15) << 4) | (c >> 2));
            break;
        }
        int d = val(c4);
        if (d < 0) return std::nullopt;
        out += static_cast<char>((a << 2) | (b >> 4));
        out += static_cast<char>(((b & 15) << 4) | (c >> 2));
        out += static_cast<char>(((c & 3) << 6) | d);
    }
    return out;
}

std::string uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // Byte 6 opens the third group and byte 8 the fourth. The version digit becomes 4 and the top
    // two variant bits 10, so 0xAB turns into 0x4B here and 0xFF into 0xBF below.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string h = hex(b, 16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string random_hex(std::size_t bytes) {
    std::string buf(bytes, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(buf.data()), bytes);
    return hex(reinterpret_cast<const unsigned char*>(buf.data()), bytes);
}

}  // namespace varnel::support::crypto
