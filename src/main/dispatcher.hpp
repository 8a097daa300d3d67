// The dispatcher: the frame around every handler, run as its registration says.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/answer.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace varnel::main {

// One page call as the bridge hands it over.
struct Invocation {
    std::string name;
    std::string body;            // the arguments as JSON text (an object as a rule), or raw bytes
    bool bytes_payload = false;  // the body is raw bytes, not JSON
    std::string window_label = "main";
    // Carries the single answer: ok with the result's JSON text, or not ok with the message
    // (a JSON string). May be called from any thread.
    std::function<void(bool ok, std::string body)> respond;
    // Carries a successful answer given in pieces instead, when set (else they are joined).
    std::function<void(shell::AnswerText text)> respond_text;
};

// Returns false (without answering) for a name no module registered (shell/commands.hpp); the
// caller then answers "Command <name> not found". Neither kind of command runs on the caller's
// thread (the bridge's network thread): a synchronous command runs on the command thread,
// after the synchronous commands dispatched before it; an asynchronous one as a task. The body is
// read there too; a body that is not JSON, or nests too deeply, is answered with
// "invalid JSON body: <reader's message>".
bool dispatch_command(shell::App& app, Invocation inv);

}  // namespace varnel::main
