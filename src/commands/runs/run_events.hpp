// The one way a CLI run of any engine sends its events to the pages.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace varnel::commands::runs
