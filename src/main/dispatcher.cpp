#include "main/dispatcher.hpp"

#include <malloc.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/commands.hpp"
#include "shell/invoke.hpp"

namespace varnel::main {

namespace {

// The table browser's commands share one connection under one lock: they run one at a time, and
// the ones waiting for it wait in their queue, not on a worker thread each, so a slow statement
// never takes the threads every other command needs.
constexpr std::string_view kDatabaseKind = "storage_";

class SerialQueue {
public:
    void push(shell::App& app, std::function<void()> task) {
        {
            std::lock_guard lock(mu_);
            waiting_.push_back(std::move(task));
            if (running_) return;
            running_ = true;
        }
        run_next(app);
    }

private:
    void run_next(shell::App& app) {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            if (waiting_.empty()) {
                running_ = false;
                std::deque<std::function<void()>>().swap(waiting_);
                return;
            }
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
        app.spawn([this, &app, t = std::move(task)] {
            struct Next {
                SerialQueue* q;
                shell::App& app;
                ~Next() { q->run_next(app); }
            } next{this, app};
            t();
        });
    }

    std::mutex mu_;
    std::deque<std::function<void()>> waiting_;
    bool running_ = false;
};

// Never destroyed: a task may still finish while the program ends.
SerialQueue& database_queue() {
    static auto* q = new SerialQueue;
    return *q;
}

// Calls whose body or answer reaches this size give their memory back to the system when they end.
constexpr std::size_t kLargeBody = 1 << 20;

// Carries exactly one answer, whichever holder sends first.
class Responder {
public:
    Responder(std::function<void(bool, std::string)> f, std::function<void(shell::AnswerText)> text)
        : f_(std::move(f)), text_(std::move(text)) {}
    void send(bool ok, std::string body) {
        if (sent_.exchange(true)) return;
        if (body.size() >= kLargeBody) large_ = true;
        f_(ok, std::move(body));
    }
    // A successful answer in pieces: handed over as it is where the caller takes pieces.
    void send_text(shell::AnswerText text) {
        if (!text_) return send(true, std::move(text).join());
        if (sent_.exchange(true)) return;
        if (text.size() >= kLargeBody) large_ = true;
        text_(std::move(text));
    }
    // Whether the answer sent was large.
    bool large() const { return large_; }
    void ok(const ojson& result) { send(true, support::json::compact(result)); }
    void fail(std::string_view message) { send(false, support::json::compact(ojson(std::string(message)))); }

private:
    std::function<void(bool, std::string)> f_;
    std::function<void(shell::AnswerText)> text_;
    std::atomic<bool> sent_{false};
    std::atomic<bool> large_{false};
};

void run_frame(const shell::Handler& handler, const shell::TextHandler* text, shell::Call& call, Responder& responder) {
    try {
        if (text) {
            shell::AnswerText answer = (*text)(call);
            // An answer made while it is sent is written here, on this task's thread, once its
            // head is on its way (or, where the caller takes no pieces, while it is joined).
            const auto stream = answer.stream();
            responder.send_text(std::move(answer));
            if (stream) stream->produce();
        } else
            responder.ok(handler(call));
    } catch (const std::exception& e) {
        responder.fail(e.what());
    } catch (...) {
        responder.fail("command " + call.name() + " failed");
    }
}

}  // namespace

bool dispatch_command(shell::App& app, Invocation inv) {
    const std::optional<shell::Command> command = shell::find_command(inv.name);
    if (!command) return false;
    const shell::Handler* handler = command->handler;
    const shell::TextHandler* text = command->text;

    auto responder = std::make_shared<Responder>(std::move(inv.respond), std::move(inv.respond_text));
    auto work = [&app, handler, text, responder, name = std::move(inv.name), label = std::move(inv.window_label),
                 body = std::move(inv.body), bytes = inv.bytes_payload]() mutable {
        const bool large = body.size() >= kLargeBody;
        {
            support::json::CallArgs args;
            if (bytes)
                args.value = json();
            else if (body.empty())
                args.value = json::object();
            else {
                try {
                    args = support::json::parse_call_args(body);
                } catch (const support::json::ReadError& e) {
                    return responder->fail(std::string("invalid JSON body: ") + e.what());
                }
            }
            std::string().swap(body);
            shell::Call call(std::move(name), app, std::move(label), std::move(args.value), bytes,
                             std::move(args.duplicates));
            run_frame(*handler, text, call, *responder);
        }
        // A large call or answer leaves large free blocks behind in the allocator: hand them back.
        if (large || responder->large()) ::malloc_trim(0);
    };
    if (command->mode == shell::Mode::Sync)
        app.post_ordered(std::move(work));
    else if (command->name.starts_with(kDatabaseKind))
        database_queue().push(app, std::move(work));
    else
        app.spawn_kind(command->name, std::move(work));
    return true;
}

}  // namespace varnel::main
