// The fixture of the Codex and Gemini location tests: the discovery environment with the data
// folder created (as after the program's first start; agents.db does not exist yet) and a short
// version-probe limit, restored afterwards.
#pragma once

#include <chrono>
#include <filesystem>

#include "../cli_discovery/discovery_env.hpp"
#include "commands/cli_location/cli_location.hpp"
#include "support/files.hpp"

namespace varnel::testing {

class LocationEnv : public DiscoveryEnv {
protected:
    void SetUp() override {
        DiscoveryEnv::SetUp();
        std::filesystem::create_directories(support::files::app_data_dir());
        commands::cli_location::set_probe_limit(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        commands::cli_location::set_probe_limit(std::chrono::milliseconds(5000));
        DiscoveryEnv::TearDown();
    }
};

}  // namespace varnel::testing
