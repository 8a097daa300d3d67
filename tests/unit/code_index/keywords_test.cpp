// Keywords, history context and queries: the cases of the prompt-analysis rules.
#include <gtest/gtest.h>

#include "commands/code_index/keywords.hpp"

namespace {

using namespace varnel::commands::code_index;
using Words = std::vector<std::string>;

// Lists are compared element by element, so each row fixes the order as well as the words. The
// last row passes thirteen words and gets the first twelve back, which shows the cut at twelve;
// the row before it has nothing left after filtering and yields an empty list.
TEST(ZorvikKeywords, EnglishWordsFromIdentifiersAndTerms) {
    struct Case {
        const char* prompt;
        Words english;
    };
    const Case cases[] = {
        {"getUserName", {"user", "name"}},  // get is a stop word; the whole word is not taken
        // id is too short for the word rules; it is a technical term standing alone after "_"
        {"user_profile_id", {"user", "profile", "id"}},
        {"fix HTTPS now", {"fix", "https", "now"}},  // capitals taken whole, lower-cased
        {"build the ui", {"build"}},                 // the first "ui" lies inside "build"
        {"用ui做", {}},                              // joined to Chinese characters on both sides
        {"call the ui please", {"call", "ui"}},
        {"please help me with this and that", {}},
        {"one two three four five six seven eight nine ten eleven twelve thirteen",
         {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_keywords_by_language(c.prompt).english, c.english) << c.prompt;
}

TEST(ZorvikKeywords, ChineseTermsInListOrderOnceEach) {
    // The order is the extractor's own and not the prompt's: 数据库 stands first in the text but
    // comes out second.
    EXPECT_EQ(extract_keywords_by_language("数据库需要优化").chinese, (Words{"优化", "数据库"}));
    EXPECT_EQ(extract_keywords_by_language("配置和配置").chinese, (Words{"配置"}));
    // Six words run together with no separators, and the result ends after five: 更新 is left out.
    EXPECT_EQ(extract_keywords_by_language("优化重构修复添加删除更新").chinese,
              (Words{"优化", "重构", "修复", "添加", "删除"}));
}

TEST(ZorvikKeywords, CombinedAndIndividual) {
    auto k = extract_keywords_by_language("fix the cache 缓存 and 优化 api");
    EXPECT_EQ(k.english, (Words{"fix", "cache", "api"}));
    EXPECT_EQ(k.chinese, (Words{"优化", "缓存"}));
    // English words come first, then Chinese terms, joined by single spaces.
    EXPECT_EQ(k.combined, "fix cache api 优化 缓存");
    // The individual list is narrower than the combined one: the three-letter "fix" and "api" drop
    // out, while "cache" and the two-character Chinese terms stay.
    EXPECT_EQ(k.individual, (Words{"cache", "优化", "缓存"}));
    EXPECT_EQ(extract_keywords("the a an"), "");
}

TEST(ZorvikKeywords, SearchQueries) {
    ExtractedKeywords abc{{"alpha", "beta", "gamma"}, {}, "alpha beta gamma", {"alpha", "beta", "gamma"}};
    // With the flag set, the whole text goes first, then each individual word, then the first two
    // English words as a pair.
    EXPECT_EQ(generate_search_queries(abc, true), (Words{"alpha beta gamma", "alpha", "beta", "gamma", "alpha beta"}));
    EXPECT_EQ(generate_search_queries(abc, false), (Words{"alpha beta gamma"}));
    // No keywords must give no queries at all, not a list holding one empty string.
    EXPECT_EQ(generate_search_queries(extract_keywords_by_language("the"), true), Words{});
    auto zh = extract_keywords_by_language("优化 数据库");
    EXPECT_EQ(generate_search_queries(zh, true), (Words{"优化 数据库", "优化", "数据库"}));
    auto many = extract_keywords_by_language("alpha bravo charlie delta echo foxtrot 缓存");
    // The combined text and seven separate words would make more than five queries, so this row
    // shows the list stopping at five.
    EXPECT_EQ(generate_search_queries(many, true).size(), 5u);
}

TEST(ZorvikKeywords, ContextFromHistory) {
    std::vector<HistoryMessage> msgs = {
        {"user", "look at src/main.rs:42 and httpclient.py please"},
        {"assistant",
         "I called parse_config( and if (x) then @web/src/App.tsx\n```\nfn LoadConfig() { let userName = 1; }\n```"},
    };
    auto ctx = extract_context_from_history(msgs);
    // The ":42" suffix is stripped from the path, and the bare name httpclient.py is not picked up
    // as a file.
    EXPECT_EQ(ctx.files.items(), (Words{"src/main.rs"}));
    // "if (" looks like a call but is skipped; LoadConfig comes from the fenced code.
    EXPECT_EQ(ctx.functions.items(), (Words{"parse_config", "LoadConfig"}));
    EXPECT_EQ(ctx.modules.items(), (Words{"@web/src/App.tsx"}));
    EXPECT_EQ(ctx.keywords.items(), (Words{"LoadConfig", "userName"}));
    // The query is the prompt followed by files, functions and keywords. Nothing removes repeats
    // between the groups, so LoadConfig appears twice, and the module path is not added.
    EXPECT_EQ(generate_smart_query("fix config loading", ctx),
              "fix config loading src/main.rs parse_config LoadConfig LoadConfig userName");
}

// Each Chinese character here takes three bytes. A limit of 4 falls inside the second one and
// backs up to 3, leaving "中". A limit inside the first character still keeps it whole, so the
// result can be longer than the limit: text that is not empty keeps at least one character, as
// "abc" with 0 gives "a".
TEST(ZorvikKeywords, TruncateAtCharBoundary) {
    struct Case {
        const char* text;
        std::size_t n;
        const char* out;
    };
    const Case cases[] = {
        {"中文", 4, "中"}, {"中文", 2, "中"}, {"abc", 0, "a"}, {"abc", 3, "abc"}, {"abc", 2, "ab"}, {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_at_char_boundary(c.text, c.n), c.out) << c.text << " " << c.n;
}

}  // namespace
