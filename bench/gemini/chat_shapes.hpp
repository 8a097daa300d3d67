// Chat files of the Gemini CLI's JSONL layout, made up in the shapes today's CLI writes: a header,
// the session-context preamble, then turns of a prompt, a tool call written three times under one
// id, its response, an answer, `$set` lines, a `$patch` of an earlier answer on every resume and,
// now and then, a `$rewindTo` of the last prompt. Shared by the chat-reading benchmark and tests.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::bench {

inline std::string make_jsonl_chat(std::size_t target_bytes, unsigned seed = 1) {
    std::string out =
        R"({"sessionId":"7c3e4a10-0000-4000-8000-000000000001","projectHash":"h","startTime":"2026-12-01T10:00:00.000Z","lastUpdated":"2026-12-01T10:00:00.000Z","kind":"main"})"
        "\n";
    out +=
        R"({"id":"pre","timestamp":"t","type":"user","content":[{"text":"<session_context>\nsetup\n</session_context>"}]})"
        "\n";
    const std::string filler(180, 'x');
    unsigned state = seed;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (std::size_t turn = 0; out.size() < target_bytes; ++turn) {
        const std::string t = std::to_string(turn);
        const std::string prompt = "p" + t, tool = "tool" + t, answer = "a" + t;
        out += R"({"id":")" + prompt + R"(","timestamp":"t","type":"user","content":[{"text":"prompt )" + t + " " +
               filler +
               R"("}]})"
               "\n";
        for (const char* status : {"scheduled", "executing", "success"})
            out += R"({"id":")" + tool + R"(","type":"gemini","content":"","toolCalls":[{"id":"c)" + t +
                   R"(","name":"run_shell_command","status":")" + status + R"(","resultDisplay":")" + filler +
                   R"("}]})"
                   "\n";
        out += R"({"id":"r)" + t + R"(","type":"user","content":[{"functionResponse":{"id":"c)" + t +
               R"(","response":{"output":"ok"}}}]})"
               "\n";
        out += R"({"id":")" + answer + R"(","type":"gemini","content":"answer )" + t + " " + filler +
               R"(","tokens":{"input":10,"output":5}})"
               "\n";
        out += R"({"$set":{"lastUpdated":"2026-12-01T10:)" + std::to_string(turn % 60) +
               R"(:00.000Z"}})"
               "\n";
        if (turn > 0 && next() % 4 == 0)
            out += R"({"$patch":{"updates":[{"id":"a)" + std::to_string(turn - 1) +
                   R"(","content":[{"text":"patched"}]}]}})"
                   "\n";
        if (next() % 17 == 0)
            out += R"({"$rewindTo":")" + prompt +
                   R"("})"
                   "\n";
    }
    return out;
}

}  // namespace varnel::bench
