#pragma once

#include "core/http/testing/mgmt_sim.h"

#include <gtest/gtest.h>

#include <memory>

namespace zelk::testing {

// One simulated service per test suite (starting it takes a while); every test starts with no scripted
// replies, no endpoint actions and an empty journal.
class MgmtSimSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<MgmtSim>(); }
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        sim_->clear_replies();
        sim_->clear_journal();
        sim_->clear_actions();
    }

    inline static std::unique_ptr<MgmtSim> sim_;
};

}  // namespace zelk::testing
