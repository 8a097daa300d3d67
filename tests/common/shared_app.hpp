// A test suite whose tests share one running application, started before the suite's first test
// and stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include "common/harness.hpp"

namespace varnel::testing {

// `Suite` is the deriving class itself, so that each suite has an application of its own.
template <class Suite>
class SharedApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { app_ = new VarnelProcess(); }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    static inline VarnelProcess* app_ = nullptr;
};

}  // namespace varnel::testing
