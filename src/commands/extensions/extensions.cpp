// Subagents, skills and plugins: the files live in the `.claude` folder under the home folder (the
// user scope) and in a project's `.claude` folder (the project scope). No state is kept; every
// command works on the file system and ends when it returns.
#include "commands/extensions/extensions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <system_error>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::extensions {

// Lists, reads and creates markdown files for subagents and skills, and summarises plugin folders
// from their manifests. Listing walks a scope's folder two levels deep, filters by file name and
// real location, and takes each description from the text; reading a single file applies matching
// path rules before it is opened. Creation checks the name first, because that name becomes part
// of a path, then makes the folder and writes a file that must not exist yet. The Kind value
// selects the subagent or skill variant in the shared functions. Listing skips single items it
// cannot use, while create and read report failures as varnel::Error.
static constexpr std::string_view kLogTarget = "varnel::commands::extensions::extensions";

namespace fs = std::filesystem;
namespace files = support::files;

namespace {

// For display, logs and JSON only: bytes that are not UTF-8 are replaced, so the result may no
// longer name the file. File access keeps using the original fs::path.
std::string path_text(const fs::path& p) {
    return files::lossy_utf8(p.native());
}

// Visits the entries of `dir` and of the folders directly inside it, depth first, in the order the
// file system lists them. Links to folders are not entered; entries that cannot be read are skipped.
template <class Visit>
void walk_two_levels(const fs::path& dir, Visit&& visit, int depth = 0) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *it;
        // Folders are passed to the visitor too, before their contents, so a callback that wants
        // only files has to test for that itself.
        visit(entry);
        std::error_code sec;
        // Only depth 0 descends: under `agents`, both `a.md` and `x/b.md` are visited, but
        // `x/y/c.md` is not. Leaving linked folders out also keeps the walk from being led
        // elsewhere in the file system.
        if (depth == 0 && entry.is_directory(sec) && !entry.is_symlink(sec)) walk_two_levels(entry.path(), visit, 1);
    }
}

// Follows links, so a link to a regular file counts as one. That is why read_extension_dir also
// checks stays_inside before it reads.
bool is_regular_file(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec);
}

// True when the real location of `p` lies inside the real folder `root`.
bool stays_inside(const fs::path& root_real, const fs::path& p) {
    std::error_code ec;
    // Resolves every link and needs the path to exist, so a missing file or a dangling link gives
    // false. The caller must pass a root that is already canonical, or the comparison below would
    // fail on spelling alone.
    fs::path real = fs::canonical(p, ec);
    if (ec) return false;
    // Compared part by part and not as text: `/p/agents2/a.md` starts with the characters of
    // `/p/agents` but differs in its second name.
    auto r = root_real.begin(), x = real.begin();
    for (; r != root_real.end(); ++r, ++x)
        if (x == real.end() || *r != *x) return false;
    return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Case-sensitive, and a file named just `.md` does not match, because a leading dot starts a name
// and not an extension.
bool is_md(const fs::path& p) {
    return p.extension() == ".md";
}

// A suffix test, so `SKILL.md`, `pdf.SKILL.md` and `my-SKILL.md` all pass. Names that are not
// UTF-8 are refused here, which lets skill_name return the file name unchecked.
bool is_skill_name(const fs::path& p) {
    const std::string name = p.filename().native();
    return files::is_valid_utf8(name) && ends_with(name, "SKILL.md");
}

// Names go into JSON, which needs valid UTF-8; unlike path_text, this gives a fixed word instead
// of a partly replaced name.
std::string name_or_unknown(const std::string& bytes) {
    return files::is_valid_utf8(bytes) ? bytes : "unknown";
}

// `skills/pdf/SKILL.md` is named after its folder, `pdf`, while `pdf.SKILL.md` loses its
// 9-character ending and also gives `pdf`. The loop removes repeated endings, and `my-SKILL.md` is
// kept whole because no dot precedes the suffix.
std::string skill_name(const fs::path& p) {
    std::string name = p.filename().native();
    if (name == "SKILL.md") return name_or_unknown(p.parent_path().filename().native());
    while (ends_with(name, ".SKILL.md")) name.resize(name.size() - 9);
    return name;
}

enum class Kind { Agent, Skill };

std::vector<ExtensionFile> read_extension_dir(const fs::path& dir, const std::string& scope, Kind kind) {
    std::vector<ExtensionFile> out;
    std::error_code ec;
    // A folder that does not exist or cannot be resolved gives an empty list, not an error. The
    // resolved root serves only for the containment check; the walk uses `dir`, so reported paths
    // keep the caller's spelling.
    const fs::path root = fs::canonical(dir, ec);
    if (ec) return out;
    walk_two_levels(dir, [&](const fs::directory_entry& e) {
        const fs::path& p = e.path();
        // Tested before anything is opened, so a pipe or device with a matching name is never
        // read.
        if (!is_regular_file(e)) return;
        if (kind == Kind::Agent ? !is_md(p) : !is_skill_name(p)) return;
        if (!stays_inside(root, p)) {
            LOG_DEBUG("Skipping {} \"{}\": it leads outside {}", kind == Kind::Agent ? "agent file" : "skill file",
                      path_text(p), path_text(dir));
            return;
        }
        std::string content;
        // A file that cannot be read is logged and left out, so the others are still listed.
        try {
            content = claude::read_text_file(p);
        } catch (const std::exception& err) {
            LOG_DEBUG("Failed to read {} file \"{}\": {}", kind == Kind::Agent ? "agent" : "skill", path_text(p),
                      err.what());
            return;
        }
        ExtensionFile f;
        f.name = kind == Kind::Agent ? name_or_unknown(p.stem().native()) : skill_name(p);
        f.path = path_text(p);
        f.scope = scope;
        // Must come before the move of `content` in the next step, which leaves the string without
        // its text.
        f.description = extract_description(content);
        f.content = std::move(content);
        out.push_back(std::move(f));
    });
    return out;
}

// The lines of a text split at line feeds, a carriage return ending a line dropped, and no empty
// line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text` and are valid only as long as it is. "a\r\n\nb\n" gives "a", ""
    // and "b"; an empty text gives no lines at all.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Letters and digits of any script, "-" and "_".
bool valid_name(std::string_view name) {
    // Since "/", "." and blanks are refused, an accepted name is a single path part and cannot
    // lead out of its folder. An empty name passes the loop, so create_extension tests for that
    // separately.
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    int32_t i = 0, n = static_cast<int32_t>(name.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT yields a negative value for an ill-formed sequence, so names that are not valid
        // UTF-8 are refused.
        if (c < 0) return false;
        if (c == '-' || c == '_') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        const auto type = u_charType(c);
        // Takes in numbers beyond plain digits, such as Roman numeral characters or superscript
        // two.
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

fs::path user_claude_dir() {
    return claude::get_claude_dir();
}

std::optional<fs::path> project_dir_arg(shell::Call& call) {
    auto p = call.opt<std::string>("projectPath");
    if (!p) return std::nullopt;
    return fs::path(*p);
}

// Looks at the link itself, so a dangling link counts as existing; fs::exists on the path would
// follow it and report nothing there.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The folder of a scope: "<project>/.claude/<leaf>" for the project scope, else "<leaf>" inside the
// user's `.claude` folder.
fs::path scope_dir(const std::string& scope, const std::optional<fs::path>& project, const char* leaf) {
    // Only the exact word "project" selects the project; every other value, an empty one included,
    // means the user scope.
    if (scope == "project") {
        if (!project) throw varnel::Error("Project path is required for project scope");
        return *project / ".claude" / leaf;
    }
    return user_claude_dir() / leaf;
}

void make_dir(const fs::path& dir, std::string_view what) {
    try {
        files::create_dirs(dir);
    } catch (const std::exception& e) {
        throw varnel::Error("Failed to create " + std::string(what) + " directory: " + e.what());
    }
}

// A front-matter value on one line: plain when YAML reads it back unchanged, else double-quoted
// with JSON escapes (a valid YAML double-quoted scalar). Line breaks become blanks: the CLI shows a
// description on one line.
std::string front_matter_value(std::string_view value) {
    // `Use: fast` contains ": " and comes out as `"Use: fast"`, while `Use fast` stays plain. An
    // empty value becomes `""`, and so does one made only of line breaks, since those turn into
    // blanks that are trimmed away. extract_description undoes the quoting with a JSON parse.
    std::string one;
    for (char c : value) one += (c == '\n' || c == '\r') ? ' ' : c;
    one = support::text::trim(one);
    // ": " would start a mapping and " #" a comment inside a plain scalar; the listed characters
    // are tested only in first place, where YAML can give them a meaning of their own.
    const bool plain = !one.empty() && one.find(": ") == std::string::npos && one.find(" #") == std::string::npos &&
                       one.back() != ':' &&
                       std::string_view("-?:,[]{}#&*!|>'\"%@`").find(one.front()) == std::string_view::npos;
    return plain ? one : support::json::quote(one);
}

// All argument checks come before the first change on disk, so a refused name, scope or subagent
// description leaves no folder behind. The result is the record of the new file, shaped like a
// list entry.
ojson create_extension(shell::Call& call, Kind kind) {
    const auto name = call.arg<std::string>("name");
    const auto description = call.arg<std::string>("description");
    const auto content = call.arg<std::string>("content");
    const auto scope = call.arg<std::string>("scope");
    const auto project = project_dir_arg(call);
    const bool agent = kind == Kind::Agent;
    const std::string title = agent ? "Subagent" : "Skill";

    LOG_INFO("Creating {}: {} (scope: {})", agent ? "subagent" : "skill", name, scope);
    if (name.empty()) throw varnel::Error(std::string(agent ? "Agent" : "Skill") + " name cannot be empty");
    if (!valid_name(name))
        throw varnel::Error(std::string(agent ? "Agent" : "Skill") +
                            " name can only contain letters, numbers, hyphens, and underscores");

    fs::path folder = scope_dir(scope, project, agent ? "agents" : "skills");
    // The CLI passes over a subagent whose description is empty.
    if (agent && support::text::trim(description).empty()) throw varnel::Error("Subagent description cannot be empty");
    fs::path file;
    std::string text;
    if (agent) {
        make_dir(folder, "agents");
        file = folder / (name + ".md");
        // The CLI loads a subagent only when its front matter names it and describes it.
        text = "---\nname: " + name + "\ndescription: " + front_matter_value(description) + "\n---\n\n" + content;
    } else {
        // A skill's own folder that is a link could place the file anywhere; refuse it.
        std::error_code ec;
        // Has to run before make_dir and before `folder` is extended, while the link itself can
        // still be examined. A missing folder is not a link and passes.
        if (fs::is_symlink(folder / name, ec))
            throw varnel::Error("Failed to create skill directory: " + path_text(folder / name) +
                                " is a symbolic link");
        folder /= name;
        make_dir(folder, "skill");
        file = folder / "SKILL.md";
        text = "---\nname: " + name + "\ndescription: " + description + "\n---\n\n# " + name +
               "\n\n## Instructions\n\n" + content +
               "\n\n## Examples\n\n<!-- Add examples of using this skill here -->\n";
    }
    // Catches the usual duplicate, dangling links included. The file may still appear between this
    // test and the write, so AlreadyExists from create_new_file is turned into the same message.
    if (exists_no_follow(file)) throw varnel::Error(title + " '" + name + "' already exists");
    try {
        files::create_new_file(file, text);
    } catch (const files::AlreadyExists&) {
        throw varnel::Error(title + " '" + name + "' already exists");
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write ") + (agent ? "subagent" : "skill") + " file: " + e.what());
    }
    LOG_INFO("Created {} at: {}", agent ? "subagent" : "skill", path_text(file));

    // Filled from the arguments and not by reading the file back, so a subagent description with
    // line breaks is returned as given, while a later listing shows it on one line.
    ExtensionFile f;
    f.name = name;
    f.path = path_text(file);
    f.scope = scope;
    f.description = description;
    f.content = std::move(text);
    return support::json::write(f);
}

// A path the matching list could hold: `.claude/<folder>/<file>` or `.claude/<folder>/<sub>/<file>`,
// no ".." anywhere, and its real location inside that folder. Returns the refusal, if any.
std::optional<std::string> refuse_extension_path(const fs::path& p, Kind kind) {
    const char* folder = kind == Kind::Agent ? "agents" : "skills";
    // The parent_path steps below work on the text of the path alone, so a ".." must be ruled out
    // first for them to describe the real nesting.
    for (const auto& part : p)
        if (part == "..") return std::string("the path must not contain \"..\"");
    if (kind == Kind::Agent ? !is_md(p) : !ends_with(p.filename().native(), "SKILL.md"))
        return std::string(kind == Kind::Agent ? "not a markdown (.md) file" : "not a SKILL.md file");
    std::optional<fs::path> base;
    // For `/p/.claude/agents/x/a.md` the first candidate is `x` and the second is `agents` under
    // `.claude`, which becomes the base. One more level of nesting finds no base, in step with the
    // depth of walk_two_levels.
    for (fs::path up : {p.parent_path(), p.parent_path().parent_path()}) {
        if (up.filename() == folder && up.parent_path().filename() == ".claude") {
            base = up;
            break;
        }
    }
    if (!base) return "not inside a .claude/" + std::string(folder) + " folder";
    std::error_code ec;
    fs::path root = fs::canonical(*base, ec);
    if (ec) return files::os_error(ec);
    // A file that does not exist is not refused here; the read that follows fails and its error
    // reaches the caller. An existing one must resolve to a place under the real base, so a link
    // pointing out of the folder is refused.
    if (fs::exists(p, ec) && !stays_inside(root, p))
        return "the file leads outside its .claude/" + std::string(folder) + " folder";
    return std::nullopt;
}

ojson read_extension(shell::Call& call, Kind kind) {
    const fs::path p(call.arg<std::string>("filePath"));
    const std::string prefix = kind == Kind::Agent ? "Failed to read subagent file: " : "Failed to read skill file: ";
    // Checked before the file is touched, because the path comes straight from the caller. A
    // refusal and a failed read share one prefix, so both reach the page in the same form.
    if (auto why = refuse_extension_path(p, kind)) throw varnel::Error(prefix + *why);
    try {
        return claude::read_text_file(p);
    } catch (const std::exception& e) {
        throw varnel::Error(prefix + e.what());
    }
}

// User entries come before project entries, and an item present in both scopes is listed twice,
// told apart by its scope field. A folder that does not exist adds nothing, so the result is an
// array in every case.
template <class Reader>
ojson list_both_scopes(shell::Call& call, const char* leaf, Reader&& read) {
    const auto project = project_dir_arg(call);
    ojson out = ojson::array();
    auto add = [&](const fs::path& dir, const std::string& scope) {
        std::error_code ec;
        if (!fs::exists(dir, ec)) return;
        for (const auto& rec : read(dir, scope)) out.push_back(support::json::write(rec));
    };
    try {
        add(user_claude_dir() / leaf, "user");
    } catch (const varnel::Error&) {
        // No usable `.claude` folder: the user scope is left out.
    }
    if (project) add(*project / ".claude" / leaf, "project");
    return out;
}

// Applies `match` to the path only and opens nothing. It covers the same two levels as the
// listings, and a missing folder counts as 0.
std::uint64_t count_entries(const fs::path& dir, bool (*match)(const fs::path&)) {
    std::uint64_t n = 0;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    walk_two_levels(dir, [&](const fs::directory_entry& e) {
        if (match(e.path())) ++n;
    });
    return n;
}

// Unlike is_skill_name it has no UTF-8 test, since a count does not need to put the name into
// JSON.
bool ends_with_skill(const fs::path& p) {
    return ends_with(p.filename().native(), "SKILL.md");
}

}  // namespace

std::optional<std::string> extract_description(std::string_view text) {
    const auto lines = split_lines(text);
    std::size_t body = 0;
    // Front matter needs "---" as the very first line and at least three lines in all; otherwise
    // the whole text is treated as body.
    if (lines.size() >= 3 && lines[0] == "---") {
        // Stays at the line count when no closing "---" follows. All remaining lines are then
        // searched for the key, and the body is empty, so without a key the result is nullopt.
        std::size_t close = lines.size();
        for (std::size_t i = 1; i < lines.size(); ++i)
            if (lines[i] == "---") {
                close = i;
                break;
            }
        for (std::size_t i = 1; i < close && i < lines.size(); ++i) {
            constexpr std::string_view key = "description:";
            // The key must start in the first column; an indented `description:` belongs to some
            // other mapping and is passed over.
            if (lines[i].substr(0, key.size()) != key) continue;
            std::string value = support::text::trim(lines[i].substr(key.size()));
            // A double-quoted value (as written for one with special characters) without its quotes.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                // Parsed with exceptions off, so a text that is not a valid JSON string gives a
                // value that fails is_string, and the raw text with its quotes is returned
                // instead.
                json unquoted = json::parse(value, nullptr, false);
                if (unquoted.is_string()) return unquoted.get<std::string>();
            }
            // A key with nothing after it returns an empty string, not nullopt, and the body is
            // not consulted.
            return value;
        }
        body = close < lines.size() ? close + 1 : lines.size();
    }
    for (std::size_t i = body; i < lines.size(); ++i) {
        // Blank lines and headings are passed over: a body of "# Title", "" and "Does X" gives
        // "Does X".
        if (support::text::trim(lines[i]).empty() || lines[i].substr(0, 1) == "#") continue;
        return support::text::trim(lines[i]);
    }
    return std::nullopt;
}

std::vector<SubagentFile> read_agents_dir(const fs::path& dir, const std::string& scope) {
    return read_extension_dir(dir, scope, Kind::Agent);
}

std::vector<AgentSkillFile> read_skills_dir(const fs::path& dir, const std::string& scope) {
    return read_extension_dir(dir, scope, Kind::Skill);
}

// An unreadable folder throws here, whereas the subagent and skill readers return an empty list;
// list_plugins therefore tests for existence first. Single entries without a usable manifest are
// skipped.
std::vector<PluginInfo> read_plugins_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw varnel::Error("Failed to read plugins directory: " + files::os_error(ec));
    std::vector<PluginInfo> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error in the middle of the listing ends it, but the plugins collected so far are
        // still returned.
        if (ec) break;
        const fs::path entry = it->path();
        std::error_code sec;
        // Follows links, so a plugin folder that is linked into place is listed as well.
        if (!fs::is_directory(entry, sec)) continue;
        const fs::path manifest_path = entry / ".claude-plugin" / "plugin.json";
        // Only a file is read: a project's manifest linked to a device or a pipe would never end.
        if (!fs::is_regular_file(manifest_path, sec)) continue;
        json manifest;
        try {
            manifest = support::json::parse(claude::read_text_file(manifest_path));
        } catch (const std::exception&) {
            continue;
        }
        // Gives nullopt for a missing key, for a value that is not a string and for a manifest
        // that is not an object. A plugin whose manifest is, say, an array is thus still listed,
        // as "unknown" with version "0.0.0".
        auto text_field = [&](const char* key) -> std::optional<std::string> {
            if (!manifest.is_object()) return std::nullopt;
            auto f = manifest.find(key);
            if (f == manifest.end() || !f->is_string()) return std::nullopt;
            return f->get<std::string>();
        };
        PluginInfo info;
        info.name = text_field("name").value_or("unknown");
        info.description = text_field("description");
        info.version = text_field("version").value_or("0.0.0");
        if (manifest.is_object()) {
            // The author is taken only from an object with a string `name`; any other form leaves
            // the field unset.
            auto a = manifest.find("author");
            if (a != manifest.end() && a->is_object()) {
                auto n = a->find("name");
                if (n != a->end() && n->is_string()) info.author = n->get<std::string>();
            }
        }
        info.path = path_text(entry);
        info.components.commands = count_entries(entry / "commands", is_md);
        info.components.agents = count_entries(entry / "agents", is_md);
        info.components.skills = count_entries(entry / "skills", ends_with_skill);
        // For hooks and servers the number only tells whether the file exists, 1 or 0; its entries
        // are not counted.
        info.components.hooks = fs::exists(entry / "hooks" / "hooks.json", sec) ? 1 : 0;
        info.components.mcpServers = fs::exists(entry / ".mcp.json", sec) ? 1 : 0;
        out.push_back(std::move(info));
    }
    return out;
}

namespace {

ojson list_subagents(shell::Call& call) {
    LOG_INFO("Listing subagents");
    return list_both_scopes(call, "agents", read_agents_dir);
}

ojson list_agent_skills(shell::Call& call) {
    LOG_INFO("Listing agent skills");
    return list_both_scopes(call, "skills", read_skills_dir);
}

ojson list_plugins(shell::Call& call) {
    LOG_INFO("Listing installed plugins");
    const auto project = project_dir_arg(call);
    ojson out = ojson::array();
    auto add = [&](const fs::path& dir) {
        std::error_code ec;
        if (!fs::exists(dir, ec)) return;
        for (const auto& p : read_plugins_dir(dir)) out.push_back(support::json::write(p));
    };
    // Only finding the user folder is guarded. The reading happens outside the try block, so an
    // error from read_plugins_dir reaches the caller and is not taken for a missing home folder.
    std::optional<fs::path> user;
    try {
        user = user_claude_dir() / "plugins";
    } catch (const varnel::Error&) {
    }
    if (user) add(*user);
    if (project) add(*project / ".claude" / "plugins");
    return out;
}

// Creates the folder if needed and returns its path as text; no file manager is started here. A
// given project path takes precedence, and without one the user's folder is used.
ojson open_directory(shell::Call& call, const char* leaf, std::string_view what) {
    const auto project = project_dir_arg(call);
    fs::path dir = project ? *project / ".claude" / leaf : user_claude_dir() / leaf;
    make_dir(dir, what);
    return path_text(dir);
}

}  // namespace

static const shell::Register kRegister{{
    {"list_subagents", list_subagents},
    {"list_agent_skills", list_agent_skills},
    {"read_subagent", [](shell::Call& c) { return read_extension(c, Kind::Agent); }},
    {"read_skill", [](shell::Call& c) { return read_extension(c, Kind::Skill); }},
    {"create_subagent", [](shell::Call& c) { return create_extension(c, Kind::Agent); }},
    {"create_skill", [](shell::Call& c) { return create_extension(c, Kind::Skill); }},
    {"list_plugins", list_plugins},
    {"open_agents_directory", [](shell::Call& c) { return open_directory(c, "agents", "agents"); }},
    {"open_skills_directory", [](shell::Call& c) { return open_directory(c, "skills", "skills"); }},
    {"open_plugins_directory", [](shell::Call& c) { return open_directory(c, "plugins", "plugins"); }},
}};

}  // namespace varnel::commands::extensions
