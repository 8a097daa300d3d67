/*
 * Keeps the command handlers by name and checks a call's arguments before a handler sees them.
 * Constructing a registration object files its handlers in function-local maps, from which
 * find_command later puts together one Command with its mode. Call::lookup finds an argument for
 * the arg and opt templates and reports trouble through fail. The maps have no lock, so
 * registration must be finished before lookups run on other threads.
 */
#include "shell/invoke.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "shell/commands.hpp"

namespace varnel::shell {

namespace {
// As a function-local static the map exists from its first use, so registration objects in other
// source files can fill it at load time, whatever order those files are initialised in.
std::unordered_map<std::string, Handler>& registry() {
    static std::unordered_map<std::string, Handler> map;
    return map;
}
std::unordered_map<std::string, TextHandler>& text_registry() {
    static std::unordered_map<std::string, TextHandler> map;
    return map;
}
std::unordered_set<std::string>& sync_names() {
    static std::unordered_set<std::string> names;
    return names;
}
}  // namespace

namespace {
void register_text(const char* name, const TextHandler& h) {
    text_registry()[name] = h;
    // The lambda holds its own copy of the handler, because the initializer list it came from does
    // not outlive the constructor.
    registry()[name] = [h](Call& call) { return support::json::parse_ordered(h(call).join()); };
}
}  // namespace

RegisterText::RegisterText(std::initializer_list<std::pair<const char*, TextHandler>> handlers) {
    for (const auto& [name, h] : handlers) register_text(name, h);
}

const TextHandler* find_text_handler(std::string_view name) {
    auto& m = text_registry();
    auto it = m.find(std::string(name));
    return it == m.end() ? nullptr : &it->second;
}

Register::Register(std::initializer_list<std::pair<const char*, Handler>> handlers) {
    for (const auto& [name, h] : handlers) registry()[name] = h;
}

RegisterSync::RegisterSync(std::initializer_list<std::pair<const char*, Handler>> handlers) {
    for (const auto& [name, h] : handlers) {
        registry()[name] = h;
        sync_names().insert(name);
    }
}

RegisterSyncText::RegisterSyncText(std::initializer_list<std::pair<const char*, TextHandler>> handlers) {
    for (const auto& [name, h] : handlers) {
        register_text(name, h);
        sync_names().insert(name);
    }
}

std::optional<Command> find_command(std::string_view name) {
    auto& m = registry();
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    // A name absent from sync_names is async, so Register and RegisterText need no mark of their
    // own.
    const bool sync = sync_names().count(it->first) > 0;
    return Command{it->first, &it->second, find_text_handler(name), sync ? Mode::Sync : Mode::Async};
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const auto& [name, h] : registry()) names.push_back(name);
    // The hash map's order is unspecified; sorting gives callers a stable list.
    std::sort(names.begin(), names.end());
    return names;
}

const Handler* find_handler(std::string_view name) {
    auto& m = registry();
    auto it = m.find(std::string(name));
    return it == m.end() ? nullptr : &it->second;
}

const json* Call::lookup(std::string_view key, bool required) const {
    // A bytes payload has no keys, so even an optional argument fails here instead of reading as
    // missing.
    if (bytes_)
        fail(key, "command " + name_ + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
    if (args_.is_object()) {
        auto it = args_.find(std::string(key));
        if (it != args_.end()) {
            // Checked only when the argument is read: a key named twice does no harm to a handler
            // that never asks for it.
            if (auto dup = duplicates_.find(it.key()); dup != duplicates_.end()) fail(key, dup->second);
            return &*it;
        }
    }
    if (required) fail(key, "command " + name_ + " missing required key " + std::string(key));
    return nullptr;
}

void Call::fail(std::string_view key, const std::string& detail) const {
    throw varnel::Error("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + detail);
}

std::string Call::state_missing(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + name_ +
           "`. Register the state with App::manage before using this command";
}

}  // namespace varnel::shell
