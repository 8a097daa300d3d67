// A temporary HOME with the fake `node` (tests/unit/code_index/fake-node) first on PATH, replaying
// scripted answers and logging the lines it was sent.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands/code_index/client.hpp"
#include "commands/code_index/enhance.hpp"
#include "common/harness.hpp"

namespace varnel::testing {

class FakeNode {
public:
    FakeNode()
        : path_("PATH", (source_path("tests/unit/code_index/fake-node").string() + ":" + std::getenv("PATH"))),
          script_("FAKE_NODE_SCRIPT", (home_.home() / "fake-node.script").string()),
          log_("FAKE_NODE_LOG", (home_.home() / "fake-node.log").string()),
          starts_("FAKE_NODE_STARTS", (home_.home() / "fake-node.starts").string()) {
        commands::code_index::ZorvikClient::set_response_time_limit(std::chrono::seconds(10));
        commands::code_index::set_round_pause(std::chrono::milliseconds(0));
    }
    ~FakeNode() {
        commands::code_index::ZorvikClient::set_response_time_limit(std::chrono::seconds(30));
        commands::code_index::set_round_pause(std::chrono::milliseconds(100));
    }

    const fs::path& home() const { return home_.home(); }

    // The steps of the next server run.
    void script(const std::vector<std::string>& steps) {
        std::string text;
        for (const auto& s : steps) text += s + "\n";
        write_file(home() / "fake-node.script", text);
    }
    // The handshake's steps: the initialize request answered, the notification read.
    static std::vector<std::string> handshake() {
        return {"read", R"(say {"jsonrpc":"2.0","id":@ID@,"result":{"protocolVersion":"2024-11-05"}})", "read"};
    }
    // Steps answering one search with the given text.
    static std::vector<std::string> answer(const std::string& text) {
        return {"read", R"(say {"jsonrpc":"2.0","id":@ID@,"result":{"content":[{"type":"text","text":)" +
                            json(text).dump() + "}]}}"};
    }

    std::vector<std::string> received() const { return lines(home() / "fake-node.log"); }
    std::size_t starts() const { return lines(home() / "fake-node.starts").size(); }

private:
    static std::vector<std::string> lines(const fs::path& p) {
        std::vector<std::string> out;
        std::ifstream in(p);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    TempHome home_;
    ScopedEnv path_, script_, log_, starts_;
};

}  // namespace varnel::testing
