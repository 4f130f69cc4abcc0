// The five exports in every state the service can be in, walked from not
// installed through running and back, with the calls each one makes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "service_fixture.h"

using namespace service_test;

namespace {

// One call of the walk. The state is only a label for failure messages; nothing compares it with
// the service, so the order of the rows has to bring the service there.
struct Cell {
    const char* state;
    Step step;
    Trace calls;                  // what the library asked of the system
    std::function<void()> after;  // may be empty
};

// Appended to the installed driver: a copy would replace the file and drop
// it, while the loader ignores data past the image.
const std::vector<char> kMarker = {'K', 'E', 'E', 'P', '-', 'M', 'E', '!'};

// Stop asks for the state until the driver has unloaded: once, or a few
// times, as the system takes its time. One look stands for them all.
Trace OneFinalLook(Trace calls)
{
    const Trace look = QueryOfPresent();
    auto endsWithLook = [&look](const Trace& t, size_t from) {
        return t.size() >= from + look.size() && std::equal(look.begin(), look.end(), t.end() - from - look.size());
    };
    while (endsWithLook(calls, 0) && endsWithLook(calls, look.size())) {
        calls.resize(calls.size() - look.size());
    }
    return calls;
}

}  // namespace

TEST_F(ServiceTest, LifeCycleWalksEveryCellOfTheDecisionTable)
{
    const std::wstring source = SourceDriverPath();
    const std::wstring installed = InstalledDriverFile();
    std::optional<std::vector<char>> original = ReadBytes(source);
    ASSERT_TRUE(original.has_value()) << "the stand-in driver is not beside the program";
    std::vector<char> marked = *original;
    marked.insert(marked.end(), kMarker.begin(), kMarker.end());

    auto fileIs = [&](const std::vector<char>& expected, const char* what) {
        return [&, what] { EXPECT_TRUE(ReadBytes(installed) == expected) << what; };
    };
    auto stateIs = [](DWORD state) { return [state] { EXPECT_EQ(std::optional<DWORD>(state), CurrentState()); }; };

    const std::vector<Cell> walk = {
        {"not installed", {Export::GetStatus, 0, kUntouched}, QueryOfMissing(), {}},
        {"not installed", {Export::Start, 1243, 0}, QueryOfMissing(), {}},
        {"not installed", {Export::Stop, 1243, 0}, QueryOfMissing(), {}},
        {"not installed",
         {Export::Uninstall, 1243, 0},
         QueryOfMissing(),
         [] { EXPECT_FALSE(CurrentState().has_value()); }},
        {"not installed",
         {Export::Install, 0, 0},
         QueryOfMissing() + CopyDriver(source) +
             Trace{OpenScm(SC_MANAGER_CREATE_SERVICE), "CreateServiceW Zanteth 0xf01ff"},
         [&] {
             EXPECT_TRUE(ReadBytes(installed) == original) << "the driver was copied";
             EXPECT_EQ(std::optional<DWORD>(SERVICE_STOPPED), CurrentState()) << "Install does not start it";
             WriteBytes(installed, marked);
         }},

        {"installed", {Export::GetStatus, 0, 1}, QueryOfPresent(), {}},
        {"installed",
         {Export::Install, 0, 0},
         QueryOfPresent() + MarkQuestion(),
         fileIs(marked, "Install copied again")},
        {"installed", {Export::Stop, 1062, 0}, QueryOfPresent(), stateIs(SERVICE_STOPPED)},
        {"installed",
         {Export::Start, 0, 0},
         QueryOfPresent() + Trace{OpenScm(SC_MANAGER_CONNECT), OpenService(SERVICE_START), "StartServiceW"},
         [] { ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << "the driver did not start"; }},

        {"running", {Export::GetStatus, 0, 2}, QueryOfPresent(), {}},
        {"running", {Export::Install, 0, 0}, QueryOfPresent() + MarkQuestion(), fileIs(marked, "Install copied again")},
        {"running", {Export::Start, 0, 0}, QueryOfPresent(), stateIs(SERVICE_RUNNING)},
        {"running",
         {Export::Uninstall, 1073, 0},
         QueryOfPresent(),
         [&] {
             EXPECT_EQ(std::optional<DWORD>(SERVICE_RUNNING), CurrentState());
             EXPECT_TRUE(ReadBytes(installed) == marked) << "Uninstall touched the file";
         }},
        {"running",
         {Export::Stop, 0, 0},
         QueryOfPresent() + Trace{OpenScm(SC_MANAGER_CONNECT), OpenService(SERVICE_STOP), "ControlService 1"} +
             QueryOfPresent(),
         stateIs(SERVICE_STOPPED)},

        {"installed",
         {Export::Uninstall, 0, 0},
         QueryOfPresent() + Trace{OpenScm(GENERIC_WRITE), OpenService(DELETE), "DeleteService", DeleteDriver()},
         [&] {
             EXPECT_TRUE(WaitUntilGone()) << "the service entry stayed";
             EXPECT_FALSE(Exists(installed)) << "the installed driver stayed";
         }},
        {"not installed", {Export::GetStatus, 0, kUntouched}, QueryOfMissing(), {}},
    };

    for (const Cell& cell : walk) {
        SCOPED_TRACE(std::string(cell.state) + ", " + NameOf(cell.step.call));
        Expect(cell.step);
        EXPECT_EQ(cell.calls, OneFinalLook(spy->TakeTrace()));
        if (cell.after) {
            cell.after();
        }
        if (HasFatalFailure()) {
            return;
        }
    }
}
