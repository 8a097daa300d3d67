// The command table and the frame around every handler.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/json.hpp"

namespace varnel::main {

enum class Mode { Sync, Async };

struct CommandEntry {
    std::string_view name;
    Mode mode;
};

// The commands in their order of comparison.
std::span<const CommandEntry> command_table();

// One page call as the bridge hands it over.
struct Invocation {
    std::string name;
    json args;                  // the parsed body (an object as a rule)
    bool bytes_payload = false; // the body was raw bytes, not JSON
    std::string window_label = "main";
    // Carries the single answer: ok with the result's JSON text, or not ok with the message
    // (a JSON string). May be called from any thread.
    std::function<void(bool ok, std::string body)> respond;
};

// Returns false (without answering) for a name that is not in the table or has no handler
// yet; the caller then answers "Command <name> not found". For a synchronous command the answer
// has been sent when this returns; an asynchronous command answers later from its task.
bool dispatch_command(shell::App& app, Invocation inv);

}  // namespace varnel::main
