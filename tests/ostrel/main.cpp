#include <gtest/gtest.h>

#include "gate_fixture.h"
#include "stand_in_environment.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test_support::StandInEnvironment(gate_test::kStandInService));
    return RUN_ALL_TESTS();
}
