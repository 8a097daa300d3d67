#include "commands/runs/run_events.hpp"

#include <exception>
#include <string>

#include "shell/app.hpp"
#include "support/log.hpp"

namespace varnel::commands::runs {

void emit_run_event(shell::App& app, std::string_view engine, std::string_view kind, std::string_view session,
                    const ojson& payload, std::uint64_t line, const EmitFailureLog& log) {
    std::string plain;
    plain.reserve(engine.size() + kind.size() + 1);
    plain.append(engine).append("-").append(kind);
    const auto failed = [&](std::string_view which, const std::exception& e) {
        if (!log.target.empty())
            VARNEL_LOG_AT(::varnel::log::Level::Error, log.target, "Failed to emit {} ({}): {}", plain, which,
                          e.what());
    };
    if (!session.empty()) {
        std::string named = plain;
        named.append(":").append(session);
        try {
            app.emit_each({named, plain}, payload, line);
            return;
        } catch (const std::exception& e) {
            failed(log.session_word, e);
        }
    }
    try {
        app.emit(plain, payload, line);
    } catch (const std::exception& e) {
        failed("global", e);
    }
}

}  // namespace varnel::commands::runs
