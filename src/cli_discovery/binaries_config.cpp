// binaries.json: the user's per-tool override paths and extra executable paths, and the
// normaliser for paths typed by the user.
#include <system_error>

#include "cli_discovery/cli_discovery.hpp"
#include "cli_discovery/internal.hpp"
#include "support/files.hpp"

namespace varnel::cli_discovery {

namespace fs = std::filesystem;
namespace sj = support::json;

namespace {

// Reads and edits ~/.claude/binaries.json in two ways. parse_binary_search_config turns the text
// into typed sections and rejects members of the wrong shape, whereas the override functions work
// on the generic JSON value, so members they don't know survive a rewrite. Looking up an override
// answers every problem with nullopt, while setting or clearing one throws an Error naming the
// stage that failed. Both edits read the whole file, change one member and write everything back.
// normalize_cli_path stands apart and touches no file.
BinarySearchSection read_section(const ojson& v) {
    if (!v.is_object()) sj::fail_type(sj::describe_unexpected(v), "struct BinarySearchSection");
    BinarySearchSection s;
    if (auto it = v.find("override_path"); it != v.end()) s.override_path = sj::read<std::optional<std::string>>(*it);
    if (auto it = v.find("search_paths"); it != v.end()) s.search_paths = sj::read<std::vector<std::string>>(*it);
    return s;
}

// The whole file as a generic value: text that is not JSON counts as an empty object.
json read_generic(const fs::path& file) {
    std::string text;
    try {
        text = detail::read_text(file);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to read binaries.json: ") + e.what());
    }
    try {
        return sj::parse(text);
    } catch (const std::exception&) {
        return json::object();
    }
}

// The text is complete before the file is touched, so a value that can't be serialized leaves the
// existing file as it was.
void write_generic(const fs::path& file, const json& value) {
    std::string text;
    try {
        text = sj::pretty(value);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to serialize binaries.json: ") + e.what());
    }
    try {
        support::files::atomic_write(file, text);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to write binaries.json: ") + e.what());
    }
}

// The throwing counterpart of binaries_json_path: an edit can't go on without a location, whereas
// a lookup can report that nothing is set.
fs::path config_file_or_fail() {
    auto home = detail::user_home();
    if (!home) throw Error("Cannot find home directory");
    return fs::path(*home) / ".claude" / "binaries.json";
}

}  // namespace

BinarySearchConfig parse_binary_search_config(std::string_view text) {
    ojson root = sj::parse_ordered(text, true);
    if (!root.is_object()) sj::fail_type(sj::describe_unexpected(root), "struct BinarySearchConfig");
    BinarySearchConfig cfg;
    // A missing key and an explicit null both leave the section unset. For example, {"claude":
    // null, "codex": {"override_path": "/opt/codex"}} fills only cfg.codex. A present section of
    // another type, such as an array, is rejected by read_section.
    auto take = [&](const char* key, std::optional<BinarySearchSection>& out) {
        auto it = root.find(key);
        if (it != root.end() && !it->is_null()) out = read_section(*it);
    };
    take("claude", cfg.claude);
    take("codex", cfg.codex);
    take("gemini", cfg.gemini);
    return cfg;
}

std::optional<fs::path> binaries_json_path() {
    auto home = detail::user_home();
    if (!home) return std::nullopt;
    return fs::path(*home) / ".claude" / "binaries.json";
}

// Returns the stored string as it stands, without checking that it names an existing file. Each
// level's type is tested before going deeper, so an unexpected shape gives nullopt.
std::optional<std::string> get_binary_override_path(std::string_view section) {
    auto file = binaries_json_path();
    if (!file || !detail::exists(file->string())) return std::nullopt;
    try {
        json root = sj::parse(detail::read_text(*file));
        if (!root.is_object()) return std::nullopt;
        auto sec = root.find(std::string(section));
        if (sec == root.end() || !sec->is_object()) return std::nullopt;
        auto p = sec->find("override_path");
        if (p == sec->end() || !p->is_string()) return std::nullopt;
        return p->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void set_binary_override_path(std::string_view section, const std::string& path) {
    fs::path file = config_file_or_fail();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw Error("Failed to create config directory: " + support::files::os_error(ec));
    json root = detail::exists(file.string()) ? read_generic(file) : json::object();
    // The keyed access below needs an object; valid JSON of another type, such as an array, is
    // refused and the file stays unchanged.
    if (!root.is_object()) throw Error("Invalid binaries.json format (not an object)");
    const std::string key(section);
    if (!root.contains(key)) root[key] = json::object();
    json& member = root[key];
    // A section that exists but is not an object (null included) is left as it is.
    if (member.is_object()) member["override_path"] = path;
    write_generic(file, root);
}

// An absent file is not created. Only override_path is removed: the section itself remains,
// possibly empty, along with its search_paths.
void clear_binary_override_path(std::string_view section) {
    fs::path file = config_file_or_fail();
    if (!detail::exists(file.string())) return;
    json root = read_generic(file);
    if (root.is_object()) {
        auto sec = root.find(std::string(section));
        if (sec != root.end() && sec->is_object()) sec->erase("override_path");
    }
    write_generic(file, root);
}

// Makes a path absolute without requiring it to exist. With home /home/u, "~/bin/codex" becomes
// /home/u/bin/codex; from /work, "tools/codex" becomes /work/tools/codex. Links and ".." parts are
// not resolved, and "~name" is handled as an ordinary relative name.
std::string normalize_cli_path(const std::string& input) {
    if (detail::trim(input).empty()) throw Error("Path is empty");
    std::string result;
    if (input == "~" || input.starts_with("~/")) {
        auto home = detail::user_home();
        if (!home) throw Error("Cannot find home directory");
        // The slash is dropped together with the tilde, because joining an fs::path with an
        // absolute right-hand side discards the left one.
        result = input == "~" ? *home : (fs::path(*home) / input.substr(2)).string();
    } else {
        result = input;
    }
    if (result.starts_with("/")) return result;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw Error("Failed to get current dir: " + support::files::os_error(ec));
    return (cwd / result).string();
}

}  // namespace varnel::cli_discovery
