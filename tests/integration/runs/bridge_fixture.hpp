// The fixture the run tests share: the real binary started with a fake CLI's variables, one page
// recording its events, an empty project folder, and a folder for the fake's logs.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/harness.hpp"

namespace varnel::testing::runs {

// The event name of a recorded frame ("" for frames that are not events).
inline std::string event_of(const json& f) {
    return f.value("event", "");
}

class BridgeFixture : public ::testing::Test {
protected:
    // Starts the application with `env` added to its environment, then the page and the project.
    void start_app(std::map<std::string, std::string> env) {
        app_ = std::make_unique<VarnelProcess>(std::move(env));
        page_ = std::make_unique<EventPage>(*app_);
        project_ = app_->home() / "work" / "proj";
        fs::create_directories(project_);
    }
    // Starts the application with a fake CLI that logs its arguments (and the variable `logged_var`
    // of its environment) to args_log_; `log_var` names the fake's log variable.
    void start_fake(const std::string& log_var, const std::string& logged_var) {
        start_app({{log_var, args_log_.string()}, {"FAKE_ARGS_LOG_ENV", logged_var}});
    }
    // Variables the next runs' children get, through the `env` of Claude's settings.json, which the
    // runs of every engine share.
    void settings_env(const json& env) {
        write_file(app_->home() / ".claude" / "settings.json", json{{"env", env}}.dump());
    }
    void TearDown() override {
        page_.reset();
        app_.reset();
    }
    // The records of the fake's argument log, one JSON object a line, for which `keep` holds.
    std::vector<json> args_log(const std::function<bool(const json&)>& keep) const {
        std::vector<json> out;
        std::ifstream in(args_log_);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            auto rec = json::parse(line);
            if (keep(rec)) out.push_back(rec);
        }
        return out;
    }

    TempDir logs_;
    fs::path args_log_ = logs_ / "args.jsonl";
    std::unique_ptr<VarnelProcess> app_;
    std::unique_ptr<EventPage> page_;
    fs::path project_;
};

}  // namespace varnel::testing::runs
