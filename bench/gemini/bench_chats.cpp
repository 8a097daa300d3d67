// Opening a long Gemini chat: the time to read a JSONL chat of 1, 10 and 30 MB into its messages
// (every edit line applied) and to write the answer of get_gemini_session_detail, beside a plain
// parse of every line as JSON in the same run (the least any reader must do). Runs alternate and
// each figure is the range over them.
//
//   bench_chats [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat_shapes.hpp"
#include "commands/gemini/chats.hpp"
#include "support/json.hpp"

using clk = std::chrono::steady_clock;
namespace gm = varnel::commands::gemini;

static double seconds_since(clk::time_point t) {
    return std::chrono::duration<double>(clk::now() - t).count();
}

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("%-6s %-10s %-26s %-26s\n", "size", "messages", "chat open (s, min-max)", "per-line JSON parse (s)");
    for (std::size_t mb : {1u, 10u, 30u}) {
        const std::string text = varnel::bench::make_jsonl_chat(mb << 20);
        double open_min = 1e9, open_max = 0, ref_min = 1e9, ref_max = 0;
        std::size_t messages = 0;
        for (int r = 0; r < runs; ++r) {
            auto t = clk::now();
            auto chat = gm::parse_jsonl_chat(text);
            auto answer = varnel::support::json::compact(varnel::support::json::write(chat));
            const double open = seconds_since(t);
            messages = chat.messages.size();
            open_min = std::min(open_min, open);
            open_max = std::max(open_max, open);

            t = clk::now();
            std::size_t parsed = 0;
            for (std::size_t pos = 0; pos < text.size();) {
                std::size_t nl = text.find('\n', pos);
                if (nl == std::string::npos) nl = text.size();
                auto v = varnel::support::json::try_parse(std::string_view(text).substr(pos, nl - pos));
                parsed += v.is_object();
                pos = nl + 1;
            }
            const double ref = seconds_since(t);
            ref_min = std::min(ref_min, ref);
            ref_max = std::max(ref_max, ref);
            if (!parsed || answer.empty()) return 1;
        }
        std::printf("%-6s %-10zu %-26s %-26s\n", (std::to_string(mb) + " MB").c_str(), messages,
                    (std::to_string(open_min).substr(0, 5) + "-" + std::to_string(open_max).substr(0, 5)).c_str(),
                    (std::to_string(ref_min).substr(0, 5) + "-" + std::to_string(ref_max).substr(0, 5)).c_str());
    }
    return 0;
}
