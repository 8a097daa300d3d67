// One page call as a handler sees it, and the registry of command handlers.
//
// A command module registers its handlers at load time:
//   static const varnel::shell::Register reg{{
//       {"storage_list_tables", storage_list_tables},
//   }};
// These run as tasks; RegisterSync (commands.hpp) registers the commands that run one after
// another on the command thread. The registrations are the one list of commands there is.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/answer.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace varnel::shell {

class Call {
public:
    // `duplicates`: per top-level key, the reader's detail for a key named twice in (or as) that
    // argument; reading that argument fails with it.
    Call(std::string name, App& app, std::string window_label, json args, bool bytes_payload,
         std::map<std::string, std::string> duplicates = {})
        : name_(std::move(name)),
          app_(app),
          label_(std::move(window_label)),
          args_(std::move(args)),
          bytes_(bytes_payload),
          duplicates_(std::move(duplicates)) {}

    const std::string& name() const { return name_; }
    App& app() const { return app_; }
    const std::string& window_label() const { return label_; }
    const json& raw_args() const { return args_; }

    // A required argument by its camelCase key. Throws varnel::Error with
    // "invalid args `<key>` for command `<name>`: <detail>".
    template <class T>
    T arg(std::string_view key) const {
        const json* v = lookup(key, true);
        return convert<T>(key, *v);
    }
    // An optional argument: missing or null is nullopt.
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        const json* v = lookup(key, false);
        if (!v || v->is_null()) return std::nullopt;
        return convert<T>(key, *v);
    }
    // A managed state object; throws when none is registered.
    template <class T>
    std::shared_ptr<T> state(std::string_view key) const {
        auto s = app_.try_state<T>();
        if (!s) throw varnel::Error(state_missing(key));
        return s;
    }

private:
    const json* lookup(std::string_view key, bool required) const;
    [[noreturn]] void fail(std::string_view key, const std::string& detail) const;
    std::string state_missing(std::string_view key) const;
    template <class T>
    T convert(std::string_view key, const json& v) const {
        try {
            return support::json::read<T>(v);
        } catch (const support::json::ReadError& e) {
            fail(key, e.what());
        }
    }

    std::string name_;
    App& app_;
    std::string label_;
    json args_;
    bool bytes_;
    std::map<std::string, std::string> duplicates_;
};

// A handler returns its result or throws varnel::Error (its message goes to the page as is).
using Handler = std::function<ojson(Call&)>;

struct Register {
    Register(std::initializer_list<std::pair<const char*, Handler>> handlers);
};

// The handler registered under a name, or nullptr.
const Handler* find_handler(std::string_view name);

// A command with large answers may write its answer's JSON text itself instead of building the
// value, in one piece or several. Registering one also registers, under the same name, a Handler
// that reads that text back (for callers inside the program); the dispatcher sends the text as it is.
using TextHandler = std::function<AnswerText(Call&)>;

struct RegisterText {
    RegisterText(std::initializer_list<std::pair<const char*, TextHandler>> handlers);
};

// The text handler registered under a name, or nullptr.
const TextHandler* find_text_handler(std::string_view name);

}  // namespace varnel::shell
