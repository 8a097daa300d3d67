// Project ids, their decoding, the path comparison key and the session line record.
#include <gtest/gtest.h>

#include "commands/claude/project_store.hpp"
#include "commands/claude/session_files.hpp"

namespace claude = varnel::commands::claude;

TEST(ProjectIds, EncodeAndDecode) {
    struct Case {
        const char* path;
        const char* id;
    };
    // Every character other than an ASCII letter or digit becomes a hyphen, except that a drive's
    // colon and backslash together give one: C:\work becomes C-work, while the colon in /x/C:colon
    // gets its own. Characters are counted in UTF-16 units, not bytes: é is two bytes but one
    // hyphen, the emoji is a surrogate pair and gives two. An invalid byte gives one.
    for (const auto& c : {Case{"/Users/ana/app", "-Users-ana-app"}, Case{"C:\\work\\app", "C-work-app"},
                          Case{"/tmp/my-app", "-tmp-my-app"}, Case{"relative", "relative"},
                          // As today's CLI names the folders (checked with Claude Code 2.1.351):
                          Case{"/srv/my.app_1 x", "-srv-my-app-1-x"}, Case{"/x/a+b@c~d", "-x-a-b-c-d"},
                          Case{"/x/C:colon", "-x-C-colon"}, Case{"/x/caf\u00e9", "-x-caf-"},
                          Case{"/x/x\U0001F600y", "-x-x--y"}, Case{"/x/bad\xff", "-x-bad-"}}) {
        EXPECT_EQ(claude::encode_project_id(c.path), c.id) << c.path;
    }
    // Decoding turns each hyphen into a slash, so a folder named my-app comes back as my/app. The
    // id alone cannot tell the two apart.
    EXPECT_EQ(claude::decode_project_path("-Users-ana-my-app"), "/Users/ana/my/app");
    // The colon of a drive was lost in encoding and is not put back.
    EXPECT_EQ(claude::decode_project_path("C-work"), "C/work");
}

TEST(ProjectIds, ComparisonKey) {
    struct Case {
        const char* path;
        const char* key;
    };
    // Paths that differ only in case, slash direction, repeated slashes or a trailing slash must
    // share one key. A colon is dropped only when it ends the drive part: C: gives c and C:\Dev
    // gives c/dev, but c:x keeps it because no separator follows. The drive letter need not be
    // ASCII.
    for (const auto& c : {
             Case{"/Users/Ana/App/", "users/ana/app"},
             Case{"/users/ana/app", "users/ana/app"},
             Case{"C:\\Dev\\App", "c/dev/app"},
             Case{"C:\\\\Dev\\\\App", "c/dev/app"},
             Case{"C:", "c"},
             Case{"/", ""},
             Case{"", ""},
             Case{"\\\\\\?\\C:\\x", "c/x"},  // three backslashes collapse to a "\\?\" prefix
             Case{"/ÄRGER/Öl", "ärger/öl"},
             Case{"Ä:\\x", "ä/x"},
             Case{"/İstanbul", "i\xcc\x87stanbul"},  // full mapping: dotted capital I -> i + combining dot
             Case{"c:x", "c:x"},
         }) {
        EXPECT_EQ(claude::normalize_path_for_comparison(c.path), c.key) << c.path;
    }
}

TEST(ProjectIds, MergedIdChoice) {
    struct Case {
        const char* kept;
        const char* later;
        bool take_later;
    };
    // Most pairs appear in both orders, since the answer must not depend on which id was met
    // first. Length decides before anything else. When no rule favours the later id, as with -a--b
    // and -a--c, the kept one stays.
    for (const auto& c : {
             Case{"-users-ana-app", "-Users-ana-app", true},  // equal length, upper case wins
             Case{"-Users-ana-app", "-users-ana-app", false},
             Case{"-Users-ana-my-app", "-Users-ana-my--app", true},  // longer wins
             Case{"-Users-ana-my--app", "-Users-ana-my-app", false},
             Case{"-a--b", "-a-b-", true},  // equal length, without "--" wins
             Case{"-a-b-", "-a--b", false},
             Case{"-a-b-", "-A--b", true},  // ... unless only the upper-case rule applies
             Case{"-a--b", "-a--c", false},
         }) {
        EXPECT_EQ(claude::prefer_later_project_id(c.kept, c.later), c.take_later) << c.kept << " / " << c.later;
    }
}

TEST(ProjectIds, SessionLineRecord) {
    // The key x is not part of the record and must not make the line unreadable.
    auto e = claude::parse_jsonl_entry(
        R"({"type":"user","timestamp":"t1","message":{"role":"user","content":[{"type":"text","text":"hi"}]},"x":{"y":1}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "user");
    EXPECT_EQ(e->timestamp, "t1");
    ASSERT_TRUE(e->message);
    EXPECT_EQ(e->message->role, "user");
    EXPECT_EQ(e->message->content->at(0).at("text"), "hi");

    // A null counts as an absent field and the line is still accepted, whereas a value of the
    // wrong type rejects the whole line, as the list below shows.
    auto null_message = claude::parse_jsonl_entry(R"({"message":null,"timestamp":null})");
    ASSERT_TRUE(null_message);
    EXPECT_FALSE(null_message->message);
    EXPECT_FALSE(null_message->timestamp);

    for (const char* unreadable : {
             R"({"type":"user","type":"assistant"})",  // a read key twice
             R"({"message":{"role":"user","role":"x"}})",
             R"({"timestamp":12})",  // wrong types
             R"({"message":"text"})", R"({"message":{"role":5}})", R"([1,2])", "not json",
             R"({"type":"user")",    // a line still being written
             "{\"type\":\"\xff\"}",  // invalid UTF-8
         }) {
        EXPECT_FALSE(claude::parse_jsonl_entry(unreadable)) << unreadable;
    }
}
