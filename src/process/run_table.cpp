/*
 * Holds shared handles to running runs in a map under one mutex and kills them on request. Taking
 * an entry out under that mutex decides who reports the run: once cancel() has it, the run's own
 * remove() finds nothing to erase. Kills happen with the mutex free, since RunHandle::kill() can
 * wait out the whole stop grace.
 */
#include "process/run_table.hpp"

#include <exception>
#include <vector>

#include "process/registry.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::process {

void RunTable::add(const std::string& id, std::shared_ptr<RunHandle> run) {
    std::lock_guard lock(mu_);
    runs_[id] = std::move(run);
}

bool RunTable::remove(const std::string& id, const RunHandle* only) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    // If add() has since put a newer run under this id, the older run passed as `only` does not
    // match and the newer entry stays.
    if (it == runs_.end() || (only && it->second.get() != only)) return false;
    runs_.erase(it);
    return true;
}

void RunTable::cancel(std::string_view engine, std::string_view name, const std::optional<std::string>& session_id,
                      const ProcessRegistry* registry, std::string_view log_target,
                      const std::function<void(const std::string& id)>& on_cancelled) {
    using Level = ::varnel::log::Level;
    if (session_id) {
        // A page that came back to a session knows it by the CLI's own id.
        std::string id = *session_id;
        // Without a registry match the given id is taken as the event id itself.
        if (registry)
            if (auto info = registry->find_session(engine, *session_id)) id = info->session_id;
        std::shared_ptr<RunHandle> run;
        {
            std::lock_guard lock(mu_);
            auto it = runs_.find(id);
            if (it == runs_.end()) {
                VARNEL_LOG_AT(Level::Warn, log_target, "No running process found for session: {}", *session_id);
                return;
            }
            run = std::move(it->second);
            runs_.erase(it);
        }
        try {
            run->kill();
        } catch (const std::exception& e) {
            throw Error(std::string("Failed to kill process: ") + e.what());
        }
        VARNEL_LOG_AT(Level::Info, log_target, "Killed {} process for session: {}", name, *session_id);
        if (on_cancelled) on_cancelled(id);
        return;
    }
    std::map<std::string, std::shared_ptr<RunHandle>> taken;
    {
        std::lock_guard lock(mu_);
        // The swap empties the table in one step, so a run added during the kills is left alone.
        taken.swap(runs_);
    }
    for (auto& [id, run] : taken) {
        try {
            run->kill();
            VARNEL_LOG_AT(Level::Info, log_target, "Killed {} process for session: {}", name, id);
        } catch (const std::exception& e) {
            VARNEL_LOG_AT(Level::Error, log_target, "Failed to kill process for session {}: {}", id, e.what());
        }
    }
}

}  // namespace varnel::process
