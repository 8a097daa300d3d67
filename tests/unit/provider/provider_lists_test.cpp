// The Codex and Gemini provider lists: one table of cases run against both engines.
#include <gtest/gtest.h>

#include <functional>

#include "commands/codex/config/provider.hpp"
#include "commands/gemini/provider/provider.hpp"
#include "unit/settings/temp_home.hpp"

namespace varnel::provider_tests {
namespace {

using varnel::testing::error_of;
namespace codex = varnel::commands::codex;
namespace gemini = varnel::commands::gemini;

// One engine's list seen through JSON records.
struct Engine {
    const char* name;
    std::string file;  // relative to HOME
    std::function<json()> list;
    // These take JSON and convert it to the engine's own record type inside the lambda, so a bad
    // record fails there, before the command runs.
    std::function<std::string(const json&)> add, update;
    std::function<std::string(const std::string&)> remove;
    std::function<json(const std::string& id, const std::string& name)> record;
    std::string added, updated, deleted;  // result prefixes
};

// Lets the shared tests build records as JSON although each engine has its own struct.
template <class R>
R as(const json& j) {
    return support::json::read<R>(j);
}

// The differences between the engines live in this table: file path, required fields and result
// texts. `CrudTable` then makes the same demands on both.
std::vector<Engine> engines() {
    return {
        Engine{
            "codex",
            ".codex/providers.json",
            [] { return json(support::json::write(codex::get_codex_provider_presets())); },
            [](const json& r) { return codex::add_codex_provider_config(as<codex::CodexProviderConfig>(r)); },
            [](const json& r) { return codex::update_codex_provider_config(as<codex::CodexProviderConfig>(r)); },
            [](const std::string& id) { return codex::delete_codex_provider_config(id); },
            [](const std::string& id, const std::string& name) {
                // Holds only fields the reader requires, plus values derived from the id, so the
                // optional ones start out absent.
                return json{{"id", id},
                            {"name", name},
                            {"auth", {{"OPENAI_API_KEY", "sk-" + id}}},
                            {"config", "model = \"gpt-5\"\n"}};
            },
            "Successfully added Codex provider: ",
            "Successfully updated Codex provider: ",
            "Successfully deleted Codex provider: ",
        },
        Engine{
            "gemini",
            ".varnel/gemini_providers.json",
            [] { return json(support::json::write(gemini::get_gemini_provider_presets())); },
            [](const json& r) { return gemini::add_gemini_provider_config(as<gemini::GeminiProviderConfig>(r)); },
            [](const json& r) { return gemini::update_gemini_provider_config(as<gemini::GeminiProviderConfig>(r)); },
            [](const std::string& id) { return gemini::delete_gemini_provider_config(id); },
            [](const std::string& id, const std::string& name) {
                return json{{"id", id}, {"name", name}, {"env", {{"GEMINI_API_KEY", "k-" + id}}}};
            },
            "成功添加 Gemini 供应商: ",
            "成功更新 Gemini 供应商: ",
            "成功删除 Gemini 供应商: ",
        },
    };
}

class ProviderListsTest : public varnel::settings_tests::HomeFixture {
protected:
    // Keeps the list's order, so a comparison checks position as well as membership.
    static std::vector<std::string> ids(const json& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r["id"]);
        return out;
    }
};

TEST_F(ProviderListsTest, CrudTable) {
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const auto file = home_ / e.file;
        // Removes the whole folder, not just the file, so each engine also has to show that its
        // first add creates the folder.
        std::filesystem::remove_all(file.parent_path());

        // No file: an empty list; update and delete find nothing and create nothing.
        EXPECT_EQ(e.list(), json::array());
        EXPECT_EQ(error_of([&] { e.update(e.record("a", "A")); }), "Provider with ID 'a' not found");
        EXPECT_EQ(error_of([&] { e.remove("a"); }), "Provider with ID 'a' not found");
        EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

        // Add creates the folder and an owner-only file; absent fields are written as null.
        EXPECT_EQ(e.add(e.record("a", "A")), e.added + "A");
        EXPECT_EQ(mode_of(file), 0600u);
        const json stored = json::parse(*read(file));
        // Stops the test here on a wrong size, since the next lines index the first record.
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]["description"], nullptr);
        EXPECT_EQ(stored[0]["createdAt"], nullptr);
        // The file ends at the closing bracket, with no newline after it.
        EXPECT_EQ(read(file)->back(), ']');

        // Ids are compared byte for byte.
        const std::string before = *read(file);
        EXPECT_EQ(error_of([&] { e.add(e.record("a", "Again")); }), "Provider with ID 'a' already exists");
        // A refused add must not rewrite the file, not even with equal records in another layout.
        EXPECT_EQ(*read(file), before);
        // `A` is accepted next to `a`, because ids that differ in case are different ids.
        e.add(e.record("A", "Upper"));
        e.add(e.record("b", "B"));

        // Update replaces the whole record in its place.
        json changed = e.record("A", "Upper Two");
        changed["description"] = "d";
        // A negative number shows that the value is stored as given, without a range check.
        changed["createdAt"] = -5;
        EXPECT_EQ(e.update(changed), e.updated + "Upper Two");
        json list = e.list();
        // `A` stays in the middle after its update; removing and appending it would give `a`, `b`,
        // `A`.
        EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "A", "b"}));
        EXPECT_EQ(list[1]["description"], "d");
        EXPECT_EQ(list[1]["createdAt"], -5);
        changed.erase("description");
        e.update(changed);
        // The description left out of the second update becomes null instead of keeping `d`, so
        // callers must pass the complete record.
        EXPECT_EQ(e.list()[1]["description"], nullptr);

        // Deleting the last entry leaves an empty array.
        EXPECT_EQ(e.remove("a"), e.deleted + "a");
        e.remove("A");
        e.remove("b");
        // The file itself stays, so later reads take the parse path and not the missing-file path.
        EXPECT_EQ(*read(file), "[]");
        EXPECT_EQ(e.list(), json::array());

        // A file edited by hand: two entries of one id, an extra key that the next write drops.
        json a1 = e.record("dup", "First");
        a1["extra"] = 1;
        // Written directly because `add` refuses a second record with the same id.
        json hand = json::array({a1, e.record("dup", "Second"), e.record("c", "C")});
        write(file, hand.dump());
        e.update(e.record("dup", "Renamed"));
        list = e.list();
        // Update touches the first match only; the second `dup` keeps its name.
        EXPECT_EQ(list[0]["name"], "Renamed");
        EXPECT_EQ(list[1]["name"], "Second");
        EXPECT_EQ(read(file)->find("extra"), std::string::npos);
        EXPECT_EQ(e.remove("dup"), e.deleted + "dup");
        // Remove takes out every record with the id, unlike update: of `dup`, `dup`, `c` only `c`
        // is left.
        EXPECT_EQ(ids(e.list()), (std::vector<std::string>{"c"}));

        // Files that are not an array of records block every command and are left as they were.
        json missing_field = e.record("x", "X");
        // Each engine loses a field its reader requires: `config` for Codex, `env` for Gemini.
        missing_field.erase(std::string(e.name) == std::string("codex") ? "config" : "env");
        // An empty or blank file is an error here, whereas a missing one reads as an empty list.
        for (const std::string& broken :
             {std::string(""), std::string(" \n"), std::string("{}"), json::array({missing_field}).dump()}) {
            write(file, broken);
            // The parse error must come first in each command: `n` is not in any of these files,
            // and `x` would be looked up only after a successful parse.
            for (const auto& fn : std::initializer_list<std::function<void()>>{
                     [&] { e.list(); }, [&] { e.add(e.record("n", "N")); }, [&] { e.update(e.record("x", "X")); },
                     [&] { e.remove("x"); }}) {
                const std::string msg = error_of(fn);
                // The message says `providers.json` for both engines, although the Gemini list
                // lives in `gemini_providers.json`.
                EXPECT_TRUE(msg.starts_with("Failed to parse providers.json: ")) << msg;
            }
            EXPECT_EQ(*read(file), broken);
        }
    }
}

TEST_F(ProviderListsTest, RecordShapes) {
    // Codex: `auth` may be null and `config` empty; `auth` objects come back with sorted keys.
    codex::add_codex_provider_config(
        as<codex::CodexProviderConfig>(json{{"id", "n"}, {"name", "N"}, {"auth", nullptr}, {"config", ""}}));
    // An ordered parse keeps `Z` before `A` in the input, so the order seen in the file can only
    // come from the reading or writing of `auth`.
    auto ordered =
        support::json::parse_ordered(R"({"id":"o","name":"O","auth":{"Z":"1","A":"2"},"config":"","isOfficial":true})");
    codex::add_codex_provider_config(support::json::read<codex::CodexProviderConfig>(ordered));
    const std::string text = *read(home_ / ".codex/providers.json");
    EXPECT_NE(text.find("\"auth\": null"), std::string::npos) << text;
    // If `A` were missing, `find` would return `npos`, the largest value, and the comparison would
    // fail as it should.
    EXPECT_LT(text.find("\"A\": \"2\""), text.find("\"Z\": \"1\""));
    // Pins the order of the fields and the explicit nulls in what the list returns.
    EXPECT_EQ(support::json::compact(support::json::write(codex::get_codex_provider_presets()[0])),
              R"({"id":"n","name":"N","description":null,"websiteUrl":null,"category":null,"auth":null,"config":"",)"
              R"("isOfficial":null,"isPartner":null,"createdAt":null})");

    // The reader names the record and the field.
    EXPECT_EQ(error_of([] {
                  // `auth` may be null, as in the first record above, but leaving the key out is
                  // an error.
                  as<codex::CodexProviderConfig>(json{{"id", "x"}, {"name", "X"}, {"config", ""}});
              }),
              "missing field `auth`");
    // A value that is not an object at all is reported by its type and content, with the struct
    // name.
    EXPECT_EQ(error_of([] { as<codex::CodexProviderConfig>(json(1)); }),
              "invalid type: integer `1`, expected struct CodexProviderConfig");
    EXPECT_EQ(error_of([] {
                  // Numbers in `env` are refused, not turned into text, and the message describes
                  // the offending value.
                  as<gemini::GeminiProviderConfig>(json{{"id", "x"}, {"name", "X"}, {"env", {{"K", 5}}}});
              }),
              "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace varnel::provider_tests
