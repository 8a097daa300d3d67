// An engine's running CLI runs by the id of their events, and the one cancel of such runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "process/run_engine.hpp"

namespace varnel::process {

class ProcessRegistry;

// A run leaves the table once: at its end or by a cancel, whichever comes first, so that only one
// of the two reports it.
class RunTable {
public:
    void add(const std::string& id, std::shared_ptr<RunHandle> run);
    // True when the run was still there (so its end, not a cancel, took it out). With `only`, the
    // entry is taken only when it holds that very run.
    bool remove(const std::string& id, const RunHandle* only = nullptr);

    // Stops the run whose event id, or whose CLI session id as the registry knows it, is
    // `session_id`; with no id, every run of the table. Each stopped run is killed outside the
    // table's lock (its whole tree, see RunHandle::kill) and `on_cancelled` gets its event id.
    // Logs under `log_target` as "Killed <Name> process for session: <id>"; an unknown id is only
    // logged ("No running process found for session: <id>"). A failed kill of the one run asked
    // for throws varnel::Error "Failed to kill process: <cause>"; of one of all, it is logged.
    void cancel(std::string_view engine, std::string_view name, const std::optional<std::string>& session_id,
                const ProcessRegistry* registry, std::string_view log_target,
                const std::function<void(const std::string& id)>& on_cancelled = {});

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<RunHandle>> runs_;
};

}  // namespace varnel::process
