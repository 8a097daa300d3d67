// The provider list in `.claude/providers.json`.
#include <gtest/gtest.h>

#include "commands/provider/provider.hpp"
#include "unit/settings/temp_home.hpp"

namespace varnel::commands::provider {
namespace {

using varnel::testing::error_of;

// Exercises the Claude provider list through its public commands and compares the results with the
// file under the fixture's home folder. Each command reads the file, and the edits write the whole
// list back, so one test covers order, duplicates and dropped keys together. Adding needs the
// `.claude` folder to exist, which is why some tests create it first. The helpers build a minimal
// record and reduce a list to its ids, in order.
class ProviderListTest : public varnel::settings_tests::HomeFixture {
protected:
    std::filesystem::path file() const { return claude_dir() / "providers.json"; }

    static ProviderConfig make(std::string id, std::string name) {
        ProviderConfig c;
        c.id = std::move(id);
        c.name = std::move(name);
        c.description = "d";
        c.base_url = "https://p.example";
        return c;
    }
    static std::vector<std::string> ids(const std::vector<ProviderConfig>& v) {
        std::vector<std::string> out;
        for (const auto& c : v) out.push_back(c.id);
        return out;
    }
};

TEST_F(ProviderListTest, MissingOrBlankFileIsEmpty) {
    EXPECT_TRUE(get_provider_presets().empty());
    // Spaces, tabs and line breaks alone count as no entries, not as broken JSON.
    write(file(), " \n\t\n");
    EXPECT_TRUE(get_provider_presets().empty());
    // Lookup, delete and update share one message for an unknown id.
    for (const auto& fn : std::initializer_list<std::function<void()>>{
             [] { get_provider_config("x"); }, [] { delete_provider_config("x"); },
             [] { update_provider_config(make("x", "X")); }}) {
        EXPECT_EQ(error_of(fn), "未找到ID为 'x' 的配置");
    }
}

TEST_F(ProviderListTest, AddNeedsTheClaudeFolderAndWritesOwnerOnly) {
    const std::string msg = error_of([] { add_provider_config(make("a", "A")); });
    EXPECT_TRUE(msg.starts_with("写入配置文件失败: ")) << msg;
    // The failed add must not leave a folder behind: creating it is up to the caller, here the
    // test.
    EXPECT_FALSE(std::filesystem::exists(claude_dir()));

    std::filesystem::create_directories(claude_dir());
    EXPECT_EQ(add_provider_config(make("a", "A")), "成功添加代理商配置: A");
    EXPECT_EQ(mode_of(file()), 0600u);
    // Unset optional fields are written as null, in a fixed order, with two-space indentation and
    // no final newline.
    EXPECT_EQ(*read(file()),
              "[\n  {\n    \"id\": \"a\",\n    \"name\": \"A\",\n    \"description\": \"d\",\n"
              "    \"base_url\": \"https://p.example\",\n    \"auth_token\": null,\n    \"api_key\": null,\n"
              "    \"api_key_helper\": null,\n    \"model\": null,\n    \"enable_auto_api_key_helper\": null\n  }\n]");
}

TEST_F(ProviderListTest, EditsKeepOrderAndActOnFirstDuplicate) {
    std::filesystem::create_directories(claude_dir());
    auto first = make("dup", "First");
    first.auth_token = "tok";
    auto second = make("dup", "Second");
    // Saving the list directly skips the duplicate check in `add`, the only way here to get two
    // records with one id.
    save_provider_configs({make("a", "A"), first, second});

    EXPECT_EQ(get_provider_config("dup").name, "First");
    EXPECT_EQ(error_of([] { add_provider_config(make("dup", "Z")); }), "ID 'dup' 已存在，请使用不同的ID");
    // Ids are case-sensitive, so `DUP` is new and goes to the end.
    EXPECT_EQ(add_provider_config(make("DUP", "Upper")), "成功添加代理商配置: Upper");

    // Update replaces the record whole: the token left out is cleared.
    EXPECT_EQ(update_provider_config(make("dup", "Renamed")), "成功更新代理商配置: Renamed");
    auto list = get_provider_presets();
    // The update changed index 1 in place; the second `dup` at index 2 was not touched.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "dup", "dup", "DUP"}));
    EXPECT_EQ(list[1].name, "Renamed");
    EXPECT_FALSE(list[1].auth_token.has_value());
    EXPECT_EQ(list[2].name, "Second");

    // The message carries the name of the stored record, not the id passed in, so it also shows
    // which duplicate was removed.
    EXPECT_EQ(delete_provider_config("dup"), "成功删除代理商配置: Renamed");
    // One delete removes one record; a second call is needed for the other `dup`.
    EXPECT_EQ(ids(get_provider_presets()), (std::vector<std::string>{"a", "dup", "DUP"}));
    delete_provider_config("a");
    delete_provider_config("dup");
    delete_provider_config("DUP");
    EXPECT_EQ(*read(file()), "[]");
}

TEST_F(ProviderListTest, FileShapes) {
    // Extra keys are read and dropped at the next save; the array form of a record is accepted.
    write(file(), R"([{"id":"a","name":"A","description":"d","base_url":"u","extra":1},
                      ["b","B","d","u",null,"k",null,"m",true]])");
    auto list = get_provider_presets();
    ASSERT_EQ(list.size(), 2u);
    // In the array form values are matched by position, in the order the fields are written: `k`
    // is the sixth value and so lands in `api_key`, after a null `auth_token`.
    EXPECT_EQ(list[1].api_key, "k");
    EXPECT_EQ(list[1].enable_auto_api_key_helper, true);
    // Any edit saves the whole list, so deleting `b` also drops the extra key from the record of
    // `a`.
    delete_provider_config("b");
    EXPECT_EQ(read(file())->find("extra"), std::string::npos);

    // A broken file blocks every command and is never overwritten.
    const std::string broken = R"([{"id":"a","name":"A","base_url":"u"}])";
    // Well-formed JSON, but the record lacks the required `description`.
    write(file(), broken);
    for (const auto& fn : std::initializer_list<std::function<void()>>{[] { get_provider_presets(); },
                                                                       [] { add_provider_config(make("n", "N")); },
                                                                       [] { delete_provider_config("a"); }}) {
        const std::string msg = error_of(fn);
        EXPECT_TRUE(msg.starts_with("解析遗留配置文件失败: ")) << msg;
        // The message has to name the missing field, so a user can repair the file by hand.
        EXPECT_NE(msg.find("description"), std::string::npos) << msg;
    }
    EXPECT_EQ(*read(file()), broken);
}

}  // namespace
}  // namespace varnel::commands::provider
