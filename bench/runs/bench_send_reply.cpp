// Send-to-reply time of a Claude prompt: from the page's execute_claude_code call to the run's
// completion event on a WebSocket page, beside the same fake claude run alone (spawned, prompt on
// stdin, read to its end) in the same run, alternating. Printed with checkpoints off and on.
//
//   bench_send_reply [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/harness.hpp"
#include "support/process.hpp"

using namespace varnel::testing;
using varnel::json;
using clk = std::chrono::steady_clock;

namespace {

double ms_since(clk::time_point t0) {
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

void print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s median %7.1f ms   range %7.1f .. %7.1f ms   (%zu runs)\n", what, v[v.size() / 2], v.front(),
                v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    VarnelProcess app;
    EventPage page(app);
    const fs::path project = app.home() / "work" / "proj";
    fs::create_directories(project);

    // The CLI alone: the same fake, environment and folder the bridge's runs get.
    varnel::support::process::SpawnOptions alone;
    alone.argv = {std::string(VARNEL_SOURCE_DIR) + "/tests/fakes/claude",
                  "--model",
                  "sonnet",
                  "--output-format",
                  "stream-json",
                  "--verbose",
                  "--dangerously-skip-permissions"};
    auto env = varnel::support::process::current_env();
    env["HOME"] = app.home().string();
    env["PATH"] = std::string(VARNEL_SOURCE_DIR) + "/tests/fakes:" + env["PATH"];
    alone.env = env;
    alone.cwd = project.string();

    for (bool checkpoints : {false, true}) {
        json config = app.invoke("get_claude_execution_config");
        config["disable_rewind_git_operations"] = !checkpoints;
        app.invoke("update_claude_execution_config", {{"config", config}});
        std::vector<double> bridge, cli;
        for (int i = 0; i <= rounds; ++i) {
            auto t0 = clk::now();
            app.invoke("execute_claude_code",
                       {{"projectPath", project.string()}, {"prompt", "hello"}, {"model", "sonnet"}});
            page.until("claude-complete", std::chrono::seconds(60));
            const double b = ms_since(t0);
            t0 = clk::now();
            auto r = varnel::support::process::run_capture(alone, std::chrono::seconds(60), "hello");
            const double c = ms_since(t0);
            if (!r.success()) std::fprintf(stderr, "the CLI alone failed: %s\n", r.err.c_str());
            if (i == 0) continue;  // the first round warms caches and discovery
            bridge.push_back(b);
            cli.push_back(c);
        }
        std::printf("checkpoints %s\n", checkpoints ? "on" : "off");
        print("  send to reply through the bridge", bridge);
        print("  the fake CLI alone", cli);
    }
    return 0;
}
