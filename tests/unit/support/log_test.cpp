// The log filter: which records of which targets pass for a given VARNEL_LOG text.
#include <gtest/gtest.h>

#include "support/log.hpp"

namespace {

using varnel::log::Level;

TEST(LogFilter, DirectivesByTargetPrefix) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {"", Level::Error, "varnel", true},
        {"", Level::Warn, "varnel", false},
        {"debug", Level::Debug, "varnel::commands::simple_git", true},
        {"debug", Level::Trace, "varnel", false},
        {"varnel::shell=info", Level::Info, "varnel::shell::bridge", true},
        {"varnel::shell=info", Level::Error, "varnel::commands", false},  // no directive for it
        {"warn,varnel::commands=trace", Level::Trace, "varnel::commands::storage", true},
        {"warn,varnel::commands=trace", Level::Info, "varnel", false},
        {"varnel::commands=off,varnel::commands::usage=debug", Level::Debug, "varnel::commands::usage", true},
        {"varnel::commands=off,varnel::commands::usage=debug", Level::Error, "varnel::commands::git", false},
        // Of two directives for the same target, the later one applies.
        {"debug,error", Level::Debug, "varnel", false},
        {"error,debug", Level::Debug, "varnel", true},
        // A bare target, or a target with an empty level, lets everything of it through.
        {"varnel::shell", Level::Trace, "varnel::shell", true},
        {"varnel::shell=", Level::Trace, "varnel::shell", true},
        // Invalid directives are ignored; with none left, only errors pass.
        {"varnel=loud", Level::Error, "varnel", true},
        {"varnel=loud", Level::Warn, "varnel", false},
        {"varnel=loud,info", Level::Info, "varnel", true},
    };
    for (const auto& c : cases) {
        varnel::log::init(c.filter, "never");
        EXPECT_EQ(varnel::log::enabled(c.level, c.target), c.passes)
            << "filter '" << c.filter << "', level " << static_cast<int>(c.level) << ", target " << c.target;
    }
    varnel::log::init_from_env();
}

}  // namespace

namespace {

TEST(LogMasking, SecretNamesShowAtMostAShortPrefix) {
    struct Case {
        const char* name;
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"ANTHROPIC_AUTH_TOKEN", "sk-ant-1234567890", "sk-ant-1..."},
        {"api_key", "12345678", "..."},
        {"MyPassword", "", "..."},
        {"SECRET", "密密密密密", "..."},                          // five characters, fifteen bytes
        {"SECRET", "密密密密密密密密密", "密密密密密密密密..."},  // cut on a character boundary
        {"CLAUDE_CREDENTIALS_PATH", "/x/y/z/very/long", "/x/y/z/v..."},
        {"ANTHROPIC_MODEL", "claude-sonnet-4-5", "claude-sonnet-4-5"},
    };
    for (const auto& c : cases) EXPECT_EQ(varnel::log::masked(c.name, c.value), c.shown) << c.name;
    // A shorter prefix where a caller asks for one (Gemini keys show four characters).
    EXPECT_EQ(varnel::log::masked("GEMINI_API_KEY", "AIzaSyExample123", 4), "AIza...");
    EXPECT_EQ(varnel::log::masked("GEMINI_API_KEY", "12345678", 4), "...");
}

}  // namespace
