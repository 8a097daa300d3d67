// The command registry as the dispatcher sees it: every registered name with its handler and the
// way it runs. The registration is the one list of commands: a name nobody registered does not
// exist, and a module registers each command with its mode.
//
// Most commands run as tasks (shell::Register, in invoke.hpp). A command that must run on the
// command thread, one after another in the order the calls arrived, registers with RegisterSync:
//   static const varnel::shell::RegisterSync reg{{
//       {"get_usage_stats", get_usage_stats},
//   }};
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/invoke.hpp"

namespace varnel::shell {

enum class Mode { Async, Sync };

struct RegisterSync {
    RegisterSync(std::initializer_list<std::pair<const char*, Handler>> handlers);
};

// A command on the command thread that writes its answer's text itself (see RegisterText).
struct RegisterSyncText {
    RegisterSyncText(std::initializer_list<std::pair<const char*, TextHandler>> handlers);
};

struct Command {
    std::string_view name;  // the registry's own copy: valid for the program's lifetime
    const Handler* handler;
    const TextHandler* text;  // nullptr unless the command writes its answer's text itself
    Mode mode;
};

// The registered command of that name, or nullopt.
std::optional<Command> find_command(std::string_view name);

// Every registered name, sorted.
std::vector<std::string> command_names();

}  // namespace varnel::shell
