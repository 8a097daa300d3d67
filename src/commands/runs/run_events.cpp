/*
 * Sends each event of an engine's run to the shell under a session name and a plain name, so a
 * page can listen to one session or to the whole engine. The two public senders differ only in the
 * App call they wrap in a closure; a shared template builds the names, tries both in one call and
 * falls back to the plain name when that throws. Separately, the line hooks can be wrapped so that
 * frames are held while lines keep coming and sent on when the reader pauses.
 */
#include "commands/runs/run_events.hpp"

#include <exception>
#include <string>

#include "shell/app.hpp"
#include "support/log.hpp"

namespace varnel::commands::runs {

namespace {

// Sends `<engine>-<kind>:<session>` and `<engine>-<kind>` with `send(names)`, or the plain one
// alone when the session is empty or its name is refused.
template <class Send>
void emit_pair(std::string_view engine, std::string_view kind, std::string_view session, const EmitFailureLog& log,
               const Send& send) {
    // The names of a run's events are the same for every line: made once per thread.
    thread_local std::string plain, named;
    // Engine `codex`, kind `output` and session `s1` give `codex-output` here and
    // `codex-output:s1` below. The views handed to `send` point into these strings, so they hold
    // only until this thread's next emit.
    plain.assign(engine).append("-").append(kind);
    const auto failed = [&](std::string_view which, const std::exception& e) {
        if (!log.target.empty())
            VARNEL_LOG_AT(::varnel::log::Level::Error, log.target, "Failed to emit {} ({}): {}", plain, which,
                          e.what());
    };
    if (!session.empty()) {
        named.assign(plain).append(":").append(session);
        try {
            send({std::string_view(named), std::string_view(plain)});
            // The pair already included the plain name; going on would send that event twice.
            return;
        } catch (const std::exception& e) {
            failed(log.session_word, e);
        }
    }
    try {
        send({std::string_view(plain)});
    } catch (const std::exception& e) {
        failed("global", e);
    }
}

}  // namespace

void emit_run_event(shell::App& app, std::string_view engine, std::string_view kind, std::string_view session,
                    const ojson& payload, std::uint64_t line, const EmitFailureLog& log) {
    emit_pair(engine, kind, session, log,
              [&](std::initializer_list<std::string_view> names) { app.emit_each(names, payload, line); });
}

void emit_run_line(shell::App& app, std::string_view engine, std::string_view kind, std::string_view session,
                   std::string_view text, std::uint64_t line, const EmitFailureLog& log) {
    emit_pair(engine, kind, session, log,
              [&](std::initializer_list<std::string_view> names) { app.emit_string_each(names, text, line); });
}

void send_in_bursts(shell::App& app, process::RunHooks& hooks) {
    for (auto* hook : {&hooks.on_stdout, &hooks.on_stderr})
        if (*hook)
            *hook = [&app, inner = std::move(*hook)](const std::string& line) {
                // Holding must start before the inner hook runs, because that is where the line's
                // frames are emitted. A hook that was not set stays empty.
                app.hold_frames();
                inner(line);
            };
    hooks.on_pause = [&app] { app.send_frames(); };
}

}  // namespace varnel::commands::runs
