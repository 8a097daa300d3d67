// Logging facade: levels, module-path targets, a filter from VARNEL_LOG ("target=level" prefixes,
// or a bare level), colour from VARNEL_LOG_STYLE (auto/always/never). Without VARNEL_LOG only
// errors are written. Records go to standard error, one line each.
//
// In a source file, name the module once and use the short macros:
//   static constexpr std::string_view kLogTarget = "varnel::commands::storage";
//   LOG_INFO("Opened {} tables", n);
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Install the logger from the environment. Safe to call more than once (later calls re-read it).
void init_from_env();
// Install an explicit filter and style (tests).
void init(std::string_view filter, std::string_view style);

bool enabled(Level level, std::string_view target);
// Writes one line: control characters in the message are escaped ("\n", "\x1b"), and a message
// over 8 KiB is cut there with " [cut after <n> of <total> bytes]".
void write(Level level, std::string_view target, std::string_view message);
// The message as write() puts it in the record.
std::string format_record_message(std::string_view message);

// A value for a log record: secret-looking names (KEY, TOKEN, SECRET, PASSWORD, AUTH, CREDENTIAL,
// any letter case) show at most the first `keep` characters followed by "...", or "..." alone
// when the value has no more than 8 characters.
std::string masked(std::string_view name, std::string_view value, std::size_t keep = 8);
bool is_secret_name(std::string_view name);

}  // namespace varnel::log

#define VARNEL_LOG_AT(level, target, ...)                                                                           \
    do {                                                                                                            \
        if (::varnel::log::enabled(level, target)) ::varnel::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_ERROR(...) VARNEL_LOG_AT(::varnel::log::Level::Error, kLogTarget, __VA_ARGS__)
#define LOG_WARN(...) VARNEL_LOG_AT(::varnel::log::Level::Warn, kLogTarget, __VA_ARGS__)
#define LOG_INFO(...) VARNEL_LOG_AT(::varnel::log::Level::Info, kLogTarget, __VA_ARGS__)
#define LOG_DEBUG(...) VARNEL_LOG_AT(::varnel::log::Level::Debug, kLogTarget, __VA_ARGS__)
#define LOG_TRACE(...) VARNEL_LOG_AT(::varnel::log::Level::Trace, kLogTarget, __VA_ARGS__)
