// The translation settings file, the process-wide service with its cache, language detection and
// the translation request itself.
#include <unicode/utf8.h>

#include <limits>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "commands/translator/translator.hpp"
#include "commands/url_utils/url_utils.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::translator {

static constexpr std::string_view kLogTarget = "varnel::commands::translator::service";

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- settings file -----------------------------------------------------------------------------

fs::path translation_config_path() {
    // Both loading and saving come through here, so even a load creates the .claude folder when it
    // is missing. If the existence check itself fails, creation is tried and its error is the one
    // reported.
    auto home = claude::user_home_folder();
    if (!home) throw varnel::Error("Could not find home directory");
    fs::path dir = *home / ".claude";
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) throw varnel::Error("Failed to create .claude directory: " + support::files::os_error(ec));
    }
    return dir / "translation_config.json";
}

// A missing file is a normal first run and gives the defaults without writing them. Read and parse
// failures are rethrown as varnel::Error with different prefixes, so a caller that catches
// varnel::Error handles both and the text tells which step failed.
TranslationConfig load_translation_config() {
    const fs::path path = translation_config_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        LOG_INFO("Translation config file not found, using default config");
        return TranslationConfig{};
    }
    std::string text;
    try {
        text = claude::read_text_file(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read translation config: ") + e.what());
    }
    TranslationConfig config;
    try {
        config = support::json::read_text<TranslationConfig>(text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to parse translation config: ") + e.what());
    }
    LOG_INFO("Loaded translation config from file");
    return config;
}

// The JSON text is complete before the file is touched, and atomic_write is given the secret flag
// because the configuration contains api_key.
void save_translation_config(const TranslationConfig& config) {
    const fs::path path = translation_config_path();
    const std::string text = support::json::pretty(support::json::write(config));
    try {
        support::files::atomic_write(path, text, /*secret=*/true);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write translation config: ") + e.what());
    }
    LOG_INFO("Saved translation config to file: {}", path.string());
}

// ---- service and cache -------------------------------------------------------------------------

bool is_expired(const CacheEntry& entry, Clock::time_point now) {
    constexpr std::uint64_t kNanos = 1'000'000'000;
    // This test must come before the multiplication below. The largest lifetime let through is
    // 9223372036 seconds, or 9223372036000000000 nanoseconds, which still fits a signed 64-bit
    // integer; one second more would not.
    if (entry.ttl_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kNanos)
        return false;  // a lifetime beyond the clock's range never ends
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.created_at).count();
    // An entry is still valid when its age equals its lifetime. With 60 seconds it expires at 60
    // seconds plus one nanosecond, and with 0 as soon as the clock has moved.
    return age > static_cast<std::int64_t>(entry.ttl_seconds * kNanos);
}

TranslationService::TranslationService(TranslationConfig config) : config_(std::move(config)) {}

// Expired entries are removed here, when their key is asked for; no timer does it. The text is
// copied into the result while cache_mu_ is held, so a later erase or clear does not affect the
// caller.
std::optional<std::string> TranslationService::cache_lookup(const std::string& key) {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    if (is_expired(it->second)) {
        LOG_DEBUG("Cache expired for key: {}", key);
        cache_.erase(it);
        return std::nullopt;
    }
    LOG_DEBUG("Cache hit for key: {}", key);
    return it->second.translated_text;
}

// Storing an existing key replaces its text and restarts its lifetime. The lifetime is copied into
// the entry, so expiry needs no look at the configuration.
void TranslationService::cache_store(const std::string& key, std::string translated) {
    std::lock_guard lock(cache_mu_);
    cache_[key] = CacheEntry{std::move(translated), Clock::now(), config_.cache_ttl_seconds};
}

void TranslationService::cache_clear() {
    std::lock_guard lock(cache_mu_);
    cache_.clear();
    LOG_INFO("Translation cache cleared");
}

// One reading of the clock serves the whole count, so entries are judged at the same moment.
// Expired entries are counted but left in place: 10 stored with 3 expired gives 7 active.
CacheStats TranslationService::cache_stats() {
    std::lock_guard lock(cache_mu_);
    CacheStats s;
    const auto now = Clock::now();
    s.total_entries = cache_.size();
    for (const auto& [key, entry] : cache_)
        if (is_expired(entry, now)) ++s.expired_entries;
    s.active_entries = s.total_entries - s.expired_entries;
    return s;
}

// The slot starts with a default service, so callers find one even before the saved settings are
// loaded. Hold slot.mu for as long as the service is used, because init_translation_service
// destroys the old object when it installs a new one.
ServiceSlot& get_translation_service() {
    // Built once, also when several tasks get here at the same moment.
    static ServiceSlot slot{{}, std::make_unique<TranslationService>(TranslationConfig{})};
    return slot;
}

// Waits for a running translation to release the slot, then replaces the service together with its
// cache. Since it takes slot.mu itself, a caller must not already hold that lock.
void init_translation_service(const TranslationConfig& config) {
    auto& slot = get_translation_service();
    std::lock_guard lock(slot.mu);
    slot.service = std::make_unique<TranslationService>(config);
    LOG_INFO("Translation service initialized");
}

// Settings that cannot be loaded do not stop the startup: the failure is logged and the service
// gets the defaults.
void translation_startup_task() {
    TranslationConfig config;
    try {
        config = load_translation_config();
        LOG_INFO("Initializing translation service with saved config");
    } catch (const std::exception& e) {
        LOG_WARN("Failed to load saved translation config: {}, using default", e.what());
        config = TranslationConfig{};
    }
    init_translation_service(config);
}

// ---- language detection ------------------------------------------------------------------------

namespace {

// Besides ideographs this range set takes in CJK punctuation and full-width forms, so the
// full-width comma U+FF0C counts here but not in is_cjk_ideograph. detect_language uses both
// counts.
bool is_chinese_char(UChar32 c) {
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Ideographs alone: punctuation by itself must not make a text Chinese. English words joined by
// one full-width comma pass the first count with 1 but have 0 here, so they are taken as "en".
bool is_cjk_ideograph(UChar32 c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Calls fn for every scalar value of UTF-8 text (invalid bytes count as U+FFFD).
template <class Fn>
void for_each_char(std::string_view s, Fn&& fn) {
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i forward by at least one byte even for malformed input, which is what
        // ends the loop, and reports such input as a negative value.
        U8_NEXT(b, i, n, c);
        fn(c < 0 ? 0xFFFD : c);
    }
}

}  // namespace

// Answers "zh" or "en" and nothing else; text in another script without Chinese characters is
// "en". The first count covers the whole input, the second the text without web and mail
// addresses, and the thresholds combine the two. Lengths are in code points, not bytes.
std::string detect_language(std::string_view text) {
    if (support::text::trim(text).empty()) return "en";
    std::size_t input_chinese = 0, input_len = 0;
    for_each_char(text, [&](UChar32 c) {
        ++input_len;
        if (is_chinese_char(c)) ++input_chinese;
    });
    if (input_chinese == 0) return "en";

    static const support::text::Regex web(R"(https?://[^\s]+)");
    static const support::text::Regex mail(R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})");
    // Addresses are replaced by a space so that the words around them do not join. The web pattern
    // runs up to the next whitespace, so Chinese characters inside a web address go with it and do
    // not count as prose.
    const std::string cleaned = mail.replace_all(web.replace_all(text, " "), " ");
    std::size_t ideographs = 0, cleaned_len = 0;
    for_each_char(cleaned, [&](UChar32 c) {
        ++cleaned_len;
        if (is_cjk_ideograph(c)) ++ideographs;
    });
    LOG_DEBUG("Language detection: chinese_chars={}, total_processed={}, original_chinese={}", ideographs, cleaned_len,
              input_chinese);
    if (ideographs == 0) return "en";
    // Up to 20 characters, a single ideograph outside addresses is enough for "zh". The length is
    // that of the original input, so a long address can move a short sentence into the ratio test
    // below.
    if (input_len < 21) {
        LOG_DEBUG("Short text with Chinese chars detected: {}", text);
        return "zh";
    }
    // cleaned_len cannot be zero here, because at least one ideograph was counted in the cleaned
    // text.
    const float ratio = static_cast<float>(ideographs) / static_cast<float>(cleaned_len);
    const float input_ratio = static_cast<float>(input_chinese) / static_cast<float>(input_len);
    // One condition is enough. Four ideographs in 60 characters give 4/60 = 0.067 and fail all
    // three, so the answer is "en"; if one of the other characters is a full-width comma,
    // input_ratio becomes 5/60 = 0.083 and the answer is "zh". Five ideographs suffice at any
    // length.
    if (ratio >= 0.1f || ideographs > 4 || input_ratio >= 0.08f) {
        LOG_DEBUG("Long text with sufficient Chinese ratio detected: {}", text);
        return "zh";
    }
    return "en";
}

// ---- the request -------------------------------------------------------------------------------

namespace {

// A status not listed gives an empty phrase, and the error text then shows the number alone, such
// as "418".
std::string_view reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        default:
            return "";
    }
}

// The tags are compared exactly. The two pairs with their own prompt are the ones
// translate_with_cache forms when no target is given; other pairs use the general prompt.
std::string system_prompt(std::string_view source, std::string_view target) {
    if (source == "zh" && target == "en")
        return "You are a professional Chinese to English translator. Translate the following Chinese text to natural, "
               "fluent English while preserving the original meaning and tone. Only return the translated text, "
               "nothing else.";
    if (source == "en" && target == "zh")
        return "You are a professional English to Chinese translator. Translate the following English text to natural, "
               "fluent Chinese while preserving the original meaning and tone. Only return the translated text, "
               "nothing else.";
    return "You are a professional translator. Translate the text to the target language while preserving the "
           "original meaning and tone. Only return the translated text, nothing else.";
}

// A line break would end the Authorization header early and a zero byte could cut it short, so a
// key containing one is refused before sending.
bool header_value_allowed(std::string_view v) {
    for (unsigned char c : v)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// Builds a chat request, sends it and digs the translated text out of the answer. Each failure on
// the way is thrown as varnel::Error; translate_with_cache logs it and falls back to the original
// text, so these messages reach the log and not the page.
std::string call_translation_api(const TranslationService& service, const std::string& text, std::string_view source,
                                 std::string_view target) {
    const auto& cfg = service.config();
    if (cfg.api_key.empty()) throw varnel::Error("API密钥未配置，请在设置中填写您的Silicon Flow API密钥");

    ojson body = ojson::object();
    body["model"] = cfg.model;
    body["messages"] = ojson::array({ojson{{"role", "system"}, {"content", system_prompt(source, target)}},
                                     ojson{{"role", "user"}, {"content", text}}});
    body["temperature"] = 0.1;
    body["max_tokens"] = 4000;
    // Without streaming the answer arrives as one JSON document, which the single parse below
    // relies on.
    body["stream"] = false;
    LOG_DEBUG("Sending translation request for text: {}", text);
    const std::string url = url_utils::normalize_api_endpoint(cfg.api_base_url, url_utils::ApiFormat::OpenAI);
    LOG_DEBUG("Using normalized API URL: {}", url);

    support::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers["Content-Type"] = "application/json";
    req.body = support::json::compact(body);
    constexpr std::uint64_t kMaxSeconds = 24ull * 3600;
    // The upper limit is applied before the multiplication, so a huge setting cannot overflow: it
    // becomes 86400 * 1000 = 86400000 ms. A setting of 30 gives 30000 ms, and 0 is raised to 1 ms.
    req.timeout =
        std::chrono::milliseconds(std::max<std::uint64_t>(1, std::min(cfg.timeout_seconds, kMaxSeconds) * 1000));
    support::http::Response res;
    try {
        // The check sits inside the try block so that a refused key is reported with the same
        // prefix as a failed send.
        if (!header_value_allowed(cfg.api_key)) throw varnel::Error("the API key is not a valid header value");
        req.headers["Authorization"] = "Bearer " + cfg.api_key;
        res = support::http::send(req);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to send translation request: ") + e.what());
    }
    // A redirect status that arrives here is a failure too. The body is added to the message and
    // may hold any bytes, hence the conversion to valid UTF-8.
    if (res.status < 200 || res.status > 299) {
        std::string status = std::to_string(res.status);
        if (auto phrase = reason_phrase(res.status); !phrase.empty()) status += " " + std::string(phrase);
        throw varnel::Error("Translation API error: " + status + " - " + support::files::lossy_utf8(res.body));
    }
    json answer;
    try {
        answer = support::json::parse(res.body);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to parse API response: ") + e.what());
    }
    // Points into answer, which must outlive it. Each level is checked for presence and type, so
    // an answer of another shape leaves the pointer null and ends in one format error instead of a
    // JSON exception.
    const json* content = nullptr;
    if (answer.is_object()) {
        auto choices = answer.find("choices");
        if (choices != answer.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
            const json& first = (*choices)[0];
            auto message = first.find("message");
            if (message != first.end() && message->is_object()) {
                auto c = message->find("content");
                if (c != message->end() && c->is_string()) content = &*c;
            }
        }
    }
    if (!content) throw varnel::Error("Invalid API response format");
    std::string translated = support::text::trim(content->get<std::string>());
    LOG_DEBUG("Translation successful: {} -> {}", text, translated);
    return translated;
}

}  // namespace

// The checks run from cheap to costly: disabled, blank, same language, cached, and only then the
// request. In the first three cases, and when the request fails, the caller gets the original text
// back unchanged.
std::string translate_with_cache(TranslationService& service, const std::string& text,
                                 const std::optional<std::string>& target_arg) {
    if (!service.config().enabled) {
        LOG_DEBUG("Translation disabled, returning original text");
        return text;
    }
    if (support::text::trim(text).empty()) return text;
    const std::string source = detect_language(text);
    // Without a requested target the other language of the pair is used: "zh" goes to "en" and
    // "en" to "zh".
    const std::string target = target_arg ? *target_arg : (source == "zh" ? "en" : "zh");
    if (source == target) {
        LOG_DEBUG("Source and target languages are the same, skipping translation");
        return text;
    }
    // The key holds both languages and the full text, such as "en:zh:Good morning". Model and
    // address are not part of it; a changed configuration comes with a new service and so an empty
    // cache.
    const std::string key = source + ":" + target + ":" + text;
    if (auto hit = service.cache_lookup(key)) {
        LOG_INFO("Using cached translation");
        return *hit;
    }
    try {
        std::string translated = call_translation_api(service, text, source, target);
        service.cache_store(key, translated);
        LOG_INFO("Translation completed: {} -> {}", source, target);
        return translated;
    } catch (const std::exception& e) {
        // A failure is not stored in the cache, so the next call with the same text tries the
        // request again.
        LOG_ERROR("Translation failed: {}", e.what());
        LOG_WARN("Using fallback: returning original text due to translation failure");
        return text;
    }
}

}  // namespace varnel::commands::translator
