// Endpoint address normalisation.
#include <gtest/gtest.h>

#include "commands/url_utils/url_utils.hpp"

namespace varnel::commands::url_utils {
namespace {

// Two tables drive the two address functions. Normalising trims the ends of the input and puts the
// format's endpoint path on it, unless the input already ends in that path; extracting goes the
// other way and cuts the path off to give the base.
constexpr const char* B = "https://api.example.com";

TEST(ProviderUrlUtilsTest, NormalizeTable) {
    const std::string b = B;
    struct Case {
        std::string input;
        ApiFormat format;
        std::string expected;
    };
    // A path belonging to the other format is replaced, so `/v1/chat/completions` becomes
    // `/v1/messages` for Anthropic. The format's own short path is kept without gaining `/v1`.
    // Trimming also covers Unicode spaces such as U+3000, and matching is case-sensitive, so `/V1`
    // counts as an ordinary folder and gets `/v1/messages` after it.
    const Case cases[] = {
        {b, ApiFormat::Anthropic, b + "/v1/messages"},
        {b + "/", ApiFormat::Anthropic, b + "/v1/messages"},
        {b + "/v1", ApiFormat::Anthropic, b + "/v1/messages"},
        {b + "/v1/messages", ApiFormat::Anthropic, b + "/v1/messages"},
        {b + "/messages", ApiFormat::Anthropic, b + "/messages"},
        {b + "/v1/chat/completions", ApiFormat::Anthropic, b + "/v1/messages"},
        {b + "/api", ApiFormat::Anthropic, b + "/api/v1/messages"},
        {b, ApiFormat::OpenAI, b + "/v1/chat/completions"},
        {b + "/v1", ApiFormat::OpenAI, b + "/v1/chat/completions"},
        {b + "/chat/completions", ApiFormat::OpenAI, b + "/chat/completions"},
        {b + "/v1/messages", ApiFormat::OpenAI, b + "/v1/chat/completions"},
        {b + "/messages", ApiFormat::OpenAI, b + "/v1/chat/completions"},
        {" \n\t" + b + "/v1\r\n ", ApiFormat::Anthropic, b + "/v1/messages"},
        {"\u3000" + b + "/v1//\u00a0", ApiFormat::OpenAI, b + "/v1/chat/completions"},
        {"", ApiFormat::Anthropic, "/v1/messages"},
        {"  ", ApiFormat::OpenAI, "/v1/chat/completions"},
        {b + "/V1", ApiFormat::Anthropic, b + "/V1/v1/messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_api_endpoint(c.input, c.format), c.expected);
    }
}

TEST(ProviderUrlUtilsTest, ExtractBaseTable) {
    const std::string b = B;
    struct Case {
        std::string input;
        std::string expected;
    };
    // One known ending is removed per call: `/v1/v1` gives `/v1`, not the bare base. Unknown
    // versions such as `/v2` stay.
    const Case cases[] = {
        {b + "/v1/chat/completions", b},
        {b + "/chat/completions", b},
        {b + "/v1/messages//", b},
        {b + "/messages", b},
        {b + "/v1", b},
        {b + "/v1/v1", b + "/v1"},
        {b + "/v2", b + "/v2"},
        {b + "/V1", b + "/V1"},
        {b + "/v1/chat/completions/", b},
        {"  " + b + "/v1  ", b},
        {"", ""},
        {"/v1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(extract_base_url(c.input), c.expected);
    }
}

}  // namespace
}  // namespace varnel::commands::url_utils
