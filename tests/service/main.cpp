#include <gtest/gtest.h>

#include <stdexcept>

#include "client.h"
#include "service_fixture.h"

namespace {

// The monitor tests load the stand-in as "KorvelStandIn"; both services would
// create \Device\korvel, so neither may be loaded while these tests run.
const wchar_t kOtherStandIn[] = L"KorvelStandIn";

class CleanPrefix : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_NO_THROW(standin::RemoveService(kOtherStandIn));
        ASSERT_NO_THROW(service_test::RemoveLeftovers());
    }
    void TearDown() override { EXPECT_NO_THROW(service_test::RemoveLeftovers()); }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new CleanPrefix);
    return RUN_ALL_TESTS();
}
