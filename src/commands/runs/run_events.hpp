// The one way a CLI run of any engine sends its events to the pages.
#pragma once

#include <cstdint>
#include <string_view>

#include "process/run_engine.hpp"
#include "support/json.hpp"

namespace varnel::shell {
class App;
}

namespace varnel::commands::runs {

// How a failed send is logged: at error, under `target`, as "Failed to emit <engine>-<kind>
// (<session_word>): <error>" for the session's event and "… (global): …" for the plain one. An
// empty target logs nothing.
struct EmitFailureLog {
    std::string_view target;
    std::string_view session_word = "session-specific";
};

// Sends `<engine>-<kind>:<session>` and then `<engine>-<kind>`, the payload written once; with an
// empty session only the plain event. A session id the shell refuses in a name leaves the plain
// event alone. `line`: the number of an output line in the record of live runs (0 for none).
// Never throws.
void emit_run_event(shell::App& app, std::string_view engine, std::string_view kind, std::string_view session,
                    const ojson& payload, std::uint64_t line = 0, const EmitFailureLog& log = {});

// emit_run_event with a string payload given as its text (a line of the run's output or error):
// the same frames, without making a JSON value of the text.
void emit_run_line(shell::App& app, std::string_view engine, std::string_view kind, std::string_view session,
                   std::string_view text, std::uint64_t line = 0, const EmitFailureLog& log = {});

// Makes the run's line hooks hold back the frames they emit until their reader has no further
// line at hand (RunHooks::on_pause), so that a burst of output reaches each page as one piece. Call
// once the line hooks are set.
void send_in_bursts(shell::App& app, process::RunHooks& hooks);

}  // namespace varnel::commands::runs
