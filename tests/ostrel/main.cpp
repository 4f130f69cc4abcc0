#include <gtest/gtest.h>

#include "client.h"
#include "gate_fixture.h"

namespace {

// The stand-in gate driver, loaded as a kernel-driver service for the run.
class StandInService : public ::testing::Environment {
public:
    void SetUp() override
    {
        standin::InstallService(gate::kStandInService, standin::DriverPathBesideProgram());
        standin::StartService(gate::kStandInService);
    }
    void TearDown() override { standin::RemoveService(gate::kStandInService); }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new StandInService);
    return RUN_ALL_TESTS();
}
