// A fixture that runs registered commands in-process against its own application, as the main
// window calls them.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "support/json.hpp"

namespace varnel::testing {

class CommandFixture : public ::testing::Test {
protected:
    ojson run(const std::string& name, const json& args) {
        const auto* handler = shell::find_handler(name);
        if (!handler) throw std::runtime_error("no handler " + name);
        shell::Call call(name, app, "main", args, false);
        return (*handler)(call);
    }
    // The message of the varnel::Error the command throws, or "<no failure>" when it succeeds.
    std::string failure(const std::string& name, const json& args) {
        try {
            run(name, args);
        } catch (const varnel::Error& e) {
            return e.what();
        }
        return "<no failure>";
    }

    shell::App app;
};

}  // namespace varnel::testing
