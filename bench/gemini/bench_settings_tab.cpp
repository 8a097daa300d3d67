// The Gemini settings tab against a CLI that starts slowly: the time until every command the tab
// sends at once has answered (first showing of the tab in a fresh program, then a second showing),
// and the time of "Use this path" (check the file, pin it, then the path and the installation
// check side by side, as the page does), beside the CLI's own `--version` timed alone in the same
// run. Each run starts a fresh program; each figure is the range over the runs.
//
//   bench_settings_tab [runs] [cli]
//
// Without `cli`, a stand-in that needs one second to print its version is used (today's CLI needs
// about three).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/harness.hpp"
#include "support/process.hpp"

using clk = std::chrono::steady_clock;
using varnel::json;
using varnel::testing::TempDir;
using varnel::testing::VarnelProcess;
namespace fs = std::filesystem;

namespace {

double seconds_since(clk::time_point t) {
    return std::chrono::duration<double>(clk::now() - t).count();
}

struct Call {
    std::string name;
    json args = json::object();
    bool may_fail = false;  // the page takes a failure as an answer too
};

// The calls side by side, each on its own connection; the time of each. Throws when one fails.
std::vector<double> side_by_side(VarnelProcess& app, const std::vector<Call>& calls) {
    std::vector<std::thread> threads;
    std::vector<std::string> failures(calls.size());
    std::vector<double> took(calls.size());
    const auto start = clk::now();
    for (std::size_t i = 0; i < calls.size(); ++i)
        threads.emplace_back([&, i] {
            auto r = app.call(calls[i].name, calls[i].args);
            took[i] = seconds_since(start);
            if (r.status != 200 && !calls[i].may_fail) failures[i] = calls[i].name + ": " + r.body;
        });
    for (auto& t : threads) t.join();
    for (const auto& f : failures)
        if (!f.empty()) throw std::runtime_error(f);
    return took;
}

const std::vector<Call> kTabCalls = {
    {"get_gemini_config"},
    {"get_gemini_models"},
    {"get_current_gemini_provider_config"},
    {"storage_read_table",
     json{{"tableName", "app_settings"}, {"page", 1}, {"pageSize", 50}, {"searchQuery", "gemini_default_base_url"}},
     true},
    {"get_gemini_system_prompt"},
    // The two that may start the CLI come last.
    {"get_gemini_path"},
    {"check_gemini_installed"},
};
constexpr std::size_t kCallsWithoutCli = 5;

struct Range {
    double lo = 1e9, hi = 0;
    void add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    std::string text() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f-%.3f", lo, hi);
        return buf;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    TempDir dir;
    fs::path cli = argc > 2 ? fs::path(argv[2]) : dir.path() / "bin" / "gemini";
    if (argc <= 2) {
        varnel::testing::write_file(
            cli, "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 1; echo 0.72.0; exit 0; fi\nexit 2\n");
        fs::permissions(cli, fs::perms::owner_all);
    }
    // A second file with the same contents: "Use this path" pins a file not checked before.
    const fs::path other = dir.path() / "other" / "gemini";
    fs::create_directories(other.parent_path());
    fs::copy_file(cli, other, fs::copy_options::overwrite_existing);
    fs::permissions(other, fs::perms::owner_all);

    Range reference, settings, first, second, pin;
    for (int r = 0; r < runs; ++r) {
        namespace proc = varnel::support::process;
        proc::SpawnOptions opts;
        opts.argv = {cli.string(), "--version"};
        auto t = clk::now();
        auto alone = proc::run_capture(opts, std::chrono::seconds(60));
        reference.add(seconds_since(t));
        if (!proc::exited_ok(alone.status)) {
            std::fprintf(stderr, "%s --version failed\n", cli.c_str());
            return 1;
        }

        VarnelProcess app({{"GEMINI_CLI_PATH", cli.string()}, {"PATH", cli.parent_path().string() + ":/usr/bin:/bin"}},
                          /*fakes_on_path=*/false);
        t = clk::now();
        const auto took = side_by_side(app, kTabCalls);
        first.add(seconds_since(t));
        settings.add(*std::max_element(took.begin(), took.begin() + kCallsWithoutCli));
        t = clk::now();
        side_by_side(app, kTabCalls);
        second.add(seconds_since(t));

        // A fresh copy each run, so that its check is a first one.
        fs::remove(other);
        fs::copy_file(cli, other);
        fs::permissions(other, fs::perms::owner_all);
        t = clk::now();
        if (!app.invoke("validate_gemini_path_cmd", json{{"path", other.string()}}).get<bool>()) {
            std::fprintf(stderr, "the copy was not accepted\n");
            return 1;
        }
        app.invoke("set_custom_gemini_path", json{{"customPath", other.string()}});
        side_by_side(app, {{"get_gemini_path"}, {"check_gemini_installed"}});
        pin.add(seconds_since(t));
        app.invoke("clear_custom_gemini_path");
    }
    std::printf("runs: %d, CLI: %s\n", runs, argc > 2 ? cli.c_str() : "stand-in, 1 s to print its version");
    std::printf("%-44s %s\n", "what (seconds, min-max)", "time");
    std::printf("%-44s %s\n", "reference: the CLI's --version alone", reference.text().c_str());
    std::printf("%-44s %s\n", "tab, first showing: settings, GEMINI.md", settings.text().c_str());
    std::printf("%-44s %s\n", "tab, first showing: all, CLI path and check", first.text().c_str());
    std::printf("%-44s %s\n", "tab, second showing", second.text().c_str());
    std::printf("%-44s %s\n", "Use this path (a file not checked before)", pin.text().c_str());
    return 0;
}
