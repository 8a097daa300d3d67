// Translation between English and Chinese through a chat-completions HTTP service: the settings
// and their file, the one process-wide service with its cache, and language detection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/json.hpp"

namespace varnel::commands::translator {

// The address used until the user sets another: a provider that serves the default model.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.siliconflow.cn/v1";
inline constexpr std::string_view kDefaultModel = "tencent/Hunyuan-MT-7B";

struct TranslationConfig {
    bool enabled = false;
    std::string api_base_url{kDefaultApiBaseUrl};
    std::string api_key;
    std::string model{kDefaultModel};
    std::uint64_t timeout_seconds = 30;
    std::uint64_t cache_ttl_seconds = 3600;
};
VARNEL_RECORD(TranslationConfig, enabled, api_base_url, api_key, model, timeout_seconds, cache_ttl_seconds)

struct CacheStats {
    std::uint64_t total_entries = 0;
    std::uint64_t expired_entries = 0;
    std::uint64_t active_entries = 0;
};
VARNEL_RECORD(CacheStats, total_entries, expired_entries, active_entries)

struct CacheEntry {
    std::string translated_text;
    std::chrono::steady_clock::time_point created_at;
    std::uint64_t ttl_seconds = 0;
};

// Older than its time to live (an entry exactly as old as its TTL is still valid).
bool is_expired(const CacheEntry& entry, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// `<home>/.claude/translation_config.json`; creates the `.claude` folder. Throws varnel::Error.
std::filesystem::path translation_config_path();
// The saved settings, or the defaults when there is no file. Throws varnel::Error.
TranslationConfig load_translation_config();
// Writes the settings file atomically with mode 0600 (it holds the key). Throws varnel::Error.
void save_translation_config(const TranslationConfig& config);

// The settings in force and the cache. Settings never change: new settings mean a new service.
class TranslationService {
public:
    explicit TranslationService(TranslationConfig config);
    const TranslationConfig& config() const { return config_; }

    std::optional<std::string> cache_lookup(const std::string& key);
    void cache_store(const std::string& key, std::string translated);
    void cache_clear();
    CacheStats cache_stats();

private:
    TranslationConfig config_;
    std::mutex cache_mu_;  // taken only while the service lock is held
    std::unordered_map<std::string, CacheEntry> cache_;
};

// The process-wide service behind its lock; created with the default settings on first use.
struct ServiceSlot {
    std::mutex mu;
    std::unique_ptr<TranslationService> service;
};
ServiceSlot& get_translation_service();
// Replaces the global service with a new one built from `config` (its cache starts empty).
void init_translation_service(const TranslationConfig& config);
// Loads the saved settings (defaults on failure, with a warning) and initialises the service.
void translation_startup_task();

// "en" or "zh".
std::string detect_language(std::string_view text);

// The translation of `text`, or the text unchanged when translation is off, not needed or fails.
// The caller holds the service lock.
std::string translate_with_cache(TranslationService& service, const std::string& text,
                                 const std::optional<std::string>& target);

}  // namespace varnel::commands::translator
