// The eight translation commands of the pages.
#include "commands/translator/translator.hpp"
#include "shell/invoke.hpp"
#include "support/log.hpp"

namespace varnel::commands::translator {

static constexpr std::string_view kLogTarget = "varnel::commands::translator::commands";

namespace {

// The slot's lock is held through the network request, so translations run one at a time and
// init_translation_service cannot replace the service while it is in use.
ojson translate(shell::Call& call) {
    const auto text = call.arg<std::string>("text");
    const auto target = call.opt<std::string>("targetLang");
    auto& slot = get_translation_service();
    std::lock_guard lock(slot.mu);
    return translate_with_cache(*slot.service, text, target);
}

// The texts are translated in turn under one lock, and the answer has one entry per text in the
// same order. A text whose translation fails appears unchanged at its place.
ojson translate_batch(shell::Call& call) {
    const auto texts = call.arg<std::vector<std::string>>("texts");
    const auto target = call.opt<std::string>("targetLang");
    auto& slot = get_translation_service();
    std::lock_guard lock(slot.mu);
    ojson out = ojson::array();
    for (const auto& text : texts) out.push_back(translate_with_cache(*slot.service, text, target));
    return out;
}

// Reading the settings also installs them: a successful load replaces the service, which empties
// its cache. If loading fails, the running service stays and its configuration is returned.
ojson get_translation_config(shell::Call&) {
    auto& slot = get_translation_service();
    try {
        TranslationConfig loaded = load_translation_config();
        std::lock_guard lock(slot.mu);
        slot.service = std::make_unique<TranslationService>(loaded);
        return support::json::write(loaded);
    } catch (const varnel::Error&) {
        // The lock in the try block is released before this handler starts, so taking it here
        // cannot block on itself.
        std::lock_guard lock(slot.mu);
        return support::json::write(slot.service->config());
    }
}

// Saving comes first, so a failed write leaves the running service as it was. After a successful
// save the new service starts with an empty cache.
ojson update_translation_config(shell::Call& call) {
    const auto config = call.arg<TranslationConfig>("config");
    try {
        save_translation_config(config);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to save translation config: ") + e.what());
    }
    init_translation_service(config);
    LOG_INFO("Translation configuration updated and saved successfully");
    return "Translation configuration updated successfully";
}

ojson clear_translation_cache(shell::Call&) {
    auto& slot = get_translation_service();
    std::lock_guard lock(slot.mu);
    slot.service->cache_clear();
    return "Translation cache cleared successfully";
}

ojson get_translation_cache_stats(shell::Call&) {
    auto& slot = get_translation_service();
    std::lock_guard lock(slot.mu);
    return support::json::write(slot.service->cache_stats());
}

ojson detect_text_language(shell::Call& call) {
    const auto text = call.arg<std::string>("text");
    auto& slot = get_translation_service();
    std::lock_guard lock(slot.mu);
    return detect_language(text);
}

// A configuration passed by the caller wins, then the saved file, then the defaults. A missing
// file already loads as defaults, so the catch serves files that cannot be read or parsed.
ojson init_translation_service_command(shell::Call& call) {
    auto config = call.opt<TranslationConfig>("config");
    if (!config) {
        try {
            config = load_translation_config();
        } catch (const varnel::Error&) {
            config = TranslationConfig{};
        }
    }
    init_translation_service(*config);
    return "Translation service initialized successfully";
}

}  // namespace

// The last entry's name keeps the _command ending that tells the handler apart from
// init_translation_service, which it calls.
static const shell::Register kRegister{{
    {"translate", translate},
    {"translate_batch", translate_batch},
    {"get_translation_config", get_translation_config},
    {"update_translation_config", update_translation_config},
    {"clear_translation_cache", clear_translation_cache},
    {"get_translation_cache_stats", get_translation_cache_stats},
    {"detect_text_language", detect_text_language},
    {"init_translation_service_command", init_translation_service_command},
}};

}  // namespace varnel::commands::translator
