// The stand-in loaded as a kernel-driver service for a whole test program.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "loaded_stand_in.h"

namespace test_support {

class StandInEnvironment : public ::testing::Environment {
public:
    explicit StandInEnvironment(std::wstring serviceName) : m_name(std::move(serviceName)) {}
    void SetUp() override
    {
        try {
            m_loaded = std::make_unique<LoadedStandIn>(m_name);
        } catch (const std::exception& e) {
            FAIL() << "cannot load the stand-in driver: " << e.what();
        }
    }
    void TearDown() override { m_loaded.reset(); }

private:
    std::wstring m_name;
    std::unique_ptr<LoadedStandIn> m_loaded;
};

}  // namespace test_support
