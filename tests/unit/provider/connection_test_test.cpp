// The Codex and Gemini connection tests against a local HTTP server answering 200, 401, 404, or
// never.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/codex/config/provider.hpp"
#include "commands/gemini/provider/provider.hpp"
#include "common/harness.hpp"
#include "unit/provider/local_http_server.hpp"

namespace varnel::provider_tests {
namespace {

using varnel::testing::error_of;
using namespace std::chrono_literals;
namespace codex = varnel::commands::codex;
namespace gemini = varnel::commands::gemini;

// Sends both tests to the same server for each status and compares the message, then checks the
// requests the server received. A refused key (401) is told apart only in the Codex wording; the
// Gemini text still reports a reachable endpoint.
TEST(ConnectionTest, AnswersTable) {
    struct Case {
        int status;  // 0: never answers
        std::string codex, gemini;
    };
    const Case cases[] = {
        {200, "Connection test successful: endpoint is reachable (status: 200 OK)",
         "连接测试成功: 端点可达 (状态: 200 OK)"},
        {401, "Connection test reached the endpoint, but the key was refused (status: 401 Unauthorized)",
         "连接测试成功: 端点可达 (状态: 401 Unauthorized)"},
        {404, "Connection test completed with status: 404 Not Found", "连接测试完成，状态: 404 Not Found"},
        {599, "Connection test completed with status: 599 <unknown status code>",
         "连接测试完成，状态: 599 <unknown status code>"},
        {0, "Connection test failed: ", "连接测试失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        LocalHttpServer server(c.status);
        // The server that never answers needs a short limit to keep the test quick. The others get
        // ten seconds, so a slow machine does not turn an answer into a timeout.
        const auto timeout = c.status == 0 ? 300ms : 10000ms;
        std::string got_codex, got_gemini;
        try {
            got_codex = codex::test_codex_provider_connection(server.base() + "/v1//", "sk-1", timeout);
        } catch (const varnel::Error& e) {
            // The message may be returned or thrown, and both ways end in the same string, so the
            // table compares the wording alone.
            got_codex = e.what();
        }
        try {
            got_gemini = gemini::test_gemini_provider_connection(server.base() + "///", "g-1", timeout);
        } catch (const varnel::Error& e) {
            got_gemini = e.what();
        }
        if (c.status == 0) {
            // The reason for a failed connection varies, so only the fixed prefix is compared,
            // along with the fact that some reason follows it.
            EXPECT_TRUE(got_codex.starts_with(c.codex) && got_codex.size() > c.codex.size()) << got_codex;
            EXPECT_TRUE(got_gemini.starts_with(c.gemini) && got_gemini.size() > c.gemini.size()) << got_gemini;
        } else {
            EXPECT_EQ(got_codex, c.codex);
            EXPECT_EQ(got_gemini, c.gemini);
        }
        const auto requests = server.requests();
        // Both requests must have arrived even when no answer was given; the checks below index
        // the list, so a wrong count has to stop the test.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0].starts_with("GET /v1/models HTTP/1.1\r\n")) << requests[0];
        EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer sk-1\r\n"), std::string::npos) << requests[0];
        // Trailing slashes are dropped before the path is added. The Codex base already ended in
        // /v1 and only gets /models, while this one has no version and gets /v1beta/models.
        EXPECT_TRUE(requests[1].starts_with("GET /v1beta/models HTTP/1.1\r\n")) << requests[1];
        EXPECT_NE(requests[1].find("\r\nx-goog-api-key: g-1\r\n"), std::string::npos) << requests[1];
    }
}

// The Gemini API refuses an unknown key with 400 and API_KEY_INVALID: reported as a refused key.
TEST(ConnectionTest, GeminiInvalidKeyIsARefusedKey) {
    LocalHttpServer refused(
        400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})");
    EXPECT_EQ(gemini::test_gemini_provider_connection(refused.base(), "bad"),
              "连接测试完成，密钥被拒绝 (API_KEY_INVALID)，状态: 400 Bad Request");
    // The same status without the API_KEY_INVALID reason must give the plain message, which shows
    // that the body decides and not the 400 alone.
    LocalHttpServer other(400);
    EXPECT_EQ(gemini::test_gemini_provider_connection(other.base(), "k"), "连接测试完成，状态: 400 Bad Request");
}

TEST(ConnectionTest, KeysAndAddresses) {
    LocalHttpServer server(200);
    codex::test_codex_provider_connection(server.base(), std::nullopt);       // no key: no header
    // A version already at the end of the address is not added twice. An empty key still produces
    // the header, unlike an absent one.
    gemini::test_gemini_provider_connection(server.base() + "/v1beta/", "");  // empty key: sent empty
    gemini::test_gemini_provider_connection(server.base() + "/proxy/v1", std::nullopt);
    const auto r = server.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].find("Authorization"), std::string::npos);
    EXPECT_TRUE(r[1].starts_with("GET /v1beta/models ")) << r[1];
    EXPECT_NE(r[1].find("\r\nx-goog-api-key:"), std::string::npos) << r[1];
    EXPECT_TRUE(r[2].starts_with("GET /proxy/v1/models ")) << r[2];
    EXPECT_EQ(r[2].find("x-goog-api-key"), std::string::npos);

    // A key that would add header lines is not sent.
    EXPECT_TRUE(error_of([&] {
                    codex::test_codex_provider_connection(server.base(), "k\r\nX-Evil: 1");
                }).starts_with("Connection test failed: "));
    // Still the three requests from above: the key with line breaks was refused before anything
    // reached the server.
    EXPECT_EQ(server.requests().size(), 3u);

    // Only web addresses are asked: a local file (here one the test address would find) or another
    // protocol is refused, not read or spoken to.
    varnel::testing::TempDir dir;
    // With /models added, the file address below would point at this existing file, so the failure
    // cannot come from a missing file.
    std::ofstream(dir.path() / "models") << "x";
    // The part from the last colon on, colon included, so the dict address leads to the running
    // server and would find something listening.
    const std::string port = server.base().substr(server.base().rfind(':'));
    for (const std::string& url : {"file://" + dir.path().string(), "dict://127.0.0.1" + port + "/x"})
        EXPECT_TRUE(error_of([&] {
                        codex::test_codex_provider_connection(url, std::nullopt);
                    }).starts_with("Connection test failed: "))
            << url;
    EXPECT_EQ(server.requests().size(), 3u);

    EXPECT_EQ(gemini::gemini_models_url("https://generativelanguage.googleapis.com"),
              "https://generativelanguage.googleapis.com/v1beta/models");
    // A last segment such as v1alpha2 counts as a version and is kept. In the next check "very"
    // also starts with a v but is an ordinary path segment, so /v1beta is added after it.
    EXPECT_EQ(gemini::gemini_models_url("https://h/api/v1alpha2//"), "https://h/api/v1alpha2/models");
    EXPECT_EQ(gemini::gemini_models_url("https://h/very"), "https://h/very/v1beta/models");
}

}  // namespace
}  // namespace varnel::provider_tests
