#include "commands/claude/session_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include <simdjson.h>

#include "commands/claude/project_store.hpp"
#include "commands/claude/session_files.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::session_history";

namespace fs = std::filesystem;
namespace sj = simdjson;
using support::files::os_error;

namespace {

constexpr auto kDisplayStep = std::chrono::seconds(5);

// One kept line with what ordering and marking need from it.
struct Item {
    ojson value;
    std::string timestamp;  // empty when the line has no text `timestamp`
    bool is_user = false;
    bool needs_time = false;     // the display-time member is a placeholder to fill in
    std::string_view time_key;   // "sentAt" or "receivedAt"
};

std::optional<sj::dom::element> member(sj::dom::element e, std::string_view key) {
    sj::dom::object obj;
    if (e.get(obj)) return std::nullopt;
    std::optional<sj::dom::element> found;
    for (auto f : obj)
        if (f.key == key) found = f.value;  // a repeated key: the last one counts
    return found;
}

std::optional<std::string_view> text_member(sj::dom::element e, std::string_view key) {
    auto v = member(e, key);
    std::string_view s;
    if (!v || v->get(s)) return std::nullopt;
    return s;
}

// A line as a kept item. Objects get their display-time key now, as a placeholder filled in once
// the order is known, and subagent lines their `parent_tool_use_id`, so that no object has to be
// rebuilt later to keep its keys in order.
Item make_item(sj::dom::element doc, const std::string* parent_tool_use_id) {
    Item item;
    if (auto ts = text_member(doc, "timestamp")) item.timestamp = std::string(*ts);
    auto type = text_member(doc, "type");
    item.is_user = type && *type == "user";
    sj::dom::object obj;
    if (doc.is_null() || !doc.get(obj)) {
        std::vector<std::pair<std::string_view, ojson>> fields;
        if (!doc.is_null())
            for (auto f : obj) fields.emplace_back(f.key, support::json::from_element<ojson>(f.value));
        std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto has = [&](std::string_view key) {
            return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
        };
        const std::string_view time_key = item.is_user ? "sentAt" : "receivedAt";
        item.needs_time = !has(time_key);
        if (item.needs_time) fields.emplace_back(time_key, nullptr);
        if (parent_tool_use_id) {
            // Replaces a key of the same name: every earlier copy is dropped below.
            fields.emplace_back("parent_tool_use_id", *parent_tool_use_id);
        }
        std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        item.value = ojson::object();
        auto& m = item.value.get_ref<ojson::object_t&>();
        m.reserve(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;  // the last copy wins
            m.ojson::object_t::Container::emplace_back(std::string(fields[i].first), std::move(fields[i].second));
        }
        item.time_key = time_key;
    } else {
        item.value = support::json::from_element<ojson>(doc);
    }
    return item;
}

// Tool results of a line that report the agent that produced them: agent id -> tool use id.
void collect_agent_ids(sj::dom::element doc, std::map<std::string, std::string>& agents) {
    auto message = member(doc, "message");
    if (!message) return;
    auto content = member(*message, "content");
    sj::dom::array blocks;
    if (!content || content->get(blocks)) return;
    for (auto block : blocks) {
        auto type = text_member(block, "type");
        if (!type || *type != "tool_result") continue;
        auto tool_use_id = text_member(block, "tool_use_id");
        auto result = member(doc, "toolUseResult");
        auto agent_id = result ? text_member(*result, "agentId") : std::nullopt;
        if (!tool_use_id || !agent_id) continue;
        LOG_DEBUG("Found agentId mapping: {} -> {}", *agent_id, *tool_use_id);
        agents[std::string(*agent_id)] = std::string(*tool_use_id);
    }
}

support::time::Nanos base_time(const struct statx& stx) {
    if (!(stx.stx_mask & STATX_MTIME)) return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
    return support::time::Nanos(std::chrono::seconds(stx.stx_mtime.tv_sec) +
                                std::chrono::nanoseconds(stx.stx_mtime.tv_nsec));
}

}  // namespace

ojson load_session_history(const fs::path& claude_dir, const std::string& session_id, const std::string& project_id) {
    LOG_INFO("Loading session history for session: {} in project: {}", session_id, project_id);
    auto file = session_file_path(claude_dir, project_id, session_id);
    std::error_code ec;
    if (!fs::exists(file, ec)) throw varnel::Error("Session file not found: " + session_id);
    struct statx stx {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MTIME, &stx) != 0)
        throw varnel::Error("Failed to read file metadata: " + os_error(errno));
    auto base = base_time(stx);
    {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw varnel::Error("Failed to open session file: " + os_error(errno));
        ::close(fd);
    }

    sj::dom::parser parser;
    std::vector<Item> items;
    std::map<std::string, std::string> agents;
    for_each_line(file, [&](std::string_view line) {
        sj::dom::element doc;
        if (parser.parse(line.data(), line.size(), true).get(doc)) return true;
        collect_agent_ids(doc, agents);
        items.push_back(make_item(doc, nullptr));
        return true;
    });
    LOG_INFO("Found {} agent-to-tool_use_id mappings", agents.size());

    if (!agents.empty()) {
        fs::directory_iterator it(file.parent_path(), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().native();
            constexpr std::string_view kPrefix = "agent-", kSuffix = ".jsonl";
            if (!support::files::is_valid_utf8(name) || name.size() < kPrefix.size() + kSuffix.size() ||
                name.rfind(kPrefix, 0) != 0 || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
                continue;
            auto agent = agents.find(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
            if (agent == agents.end()) continue;
            LOG_INFO("Loading subagent file: {} for tool_use_id: {}", name, agent->second);
            for_each_line(it->path(), [&](std::string_view line) {
                sj::dom::element doc;
                if (parser.parse(line.data(), line.size(), true).get(doc)) return true;
                auto sid = text_member(doc, "sessionId");
                if (!sid || *sid != session_id) return true;
                items.push_back(make_item(doc, &agent->second));
                return true;
            });
        }
    }

    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.timestamp < b.timestamp; });

    const std::size_t n = items.size();
    ojson result = ojson::array();
    auto& out = result.get_ref<ojson::array_t&>();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Item& item = items[i];
        if (item.needs_time) {
            auto shown = base - kDisplayStep * static_cast<long long>(n - 1 - i);
            for (auto& kv : item.value.get_ref<ojson::object_t&>()) {
                if (kv.first == item.time_key) {
                    kv.second = support::time::format_rfc3339(shown, false);
                    break;
                }
            }
        }
        out.push_back(std::move(item.value));
    }
    LOG_INFO("Loaded {} total messages (including subagent messages)", n);
    return result;
}

namespace {

ojson cmd_load_session_history(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    return load_session_history(claude_dir_string_error(), session_id, project_id);
}

const shell::Register kRegister{{
    {"load_session_history", cmd_load_session_history},
}};

}  // namespace

}  // namespace varnel::commands::claude
