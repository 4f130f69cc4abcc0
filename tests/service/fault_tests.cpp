// Faults the real system will not produce on demand, made by replacing the
// results of ostrel's own imports: each case sets up the service, injects the
// fault, calls exports and checks what the calls left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "service_fixture.h"

using namespace service_test;

namespace {

struct FaultCase {
    std::string name;
    Initial initial;
    std::function<void(ScmSpy&)> inject;
    std::vector<Step> steps;
    // Gets every call the steps made.
    std::function<void(const Trace&)> verify;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Hooks that make a call fail with `error`.
auto NoHandle(DWORD error)
{
    return [error](auto&&...) -> std::optional<SC_HANDLE> {
        ::SetLastError(error);
        return static_cast<SC_HANDLE>(nullptr);
    };
}

auto Refused(DWORD error)
{
    return [error](auto&&...) -> std::optional<BOOL> {
        ::SetLastError(error);
        return FALSE;
    };
}

// A status query that always finds the service in `state`, taking no
// control.
auto Reporting(DWORD state)
{
    return [state](SERVICE_STATUS* status) -> std::optional<BOOL> {
        *status = SERVICE_STATUS{};
        status->dwServiceType = SERVICE_KERNEL_DRIVER;
        status->dwCurrentState = state;
        status->dwWaitHint = 1000;
        return TRUE;
    };
}

// Refuses a service handle for every access but `allowed`.
auto OnlyFor(DWORD allowed)
{
    return [allowed](DWORD access) -> std::optional<SC_HANDLE> {
        if (access == allowed) {
            return std::nullopt;
        }
        ::SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<SC_HANDLE>(nullptr);
    };
}

// Refuses a service handle for `refused` access only.
auto RefusingFor(DWORD refused)
{
    return [refused](DWORD access) -> std::optional<SC_HANDLE> {
        if (access != refused) {
            return std::nullopt;
        }
        ::SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<SC_HANDLE>(nullptr);
    };
}

Step Get(DWORD result, unsigned long status)
{
    return {Export::GetStatus, result, status};
}
Step Do(Export e, DWORD result)
{
    return {e, result, 0};
}

void NoCall(const Trace& calls, const std::string& prefix)
{
    EXPECT_EQ(0u, CountOf(calls, prefix)) << "unexpected " << prefix;
}

void Absent()
{
    EXPECT_FALSE(CurrentState().has_value()) << "a service entry exists";
}

void InState(DWORD state)
{
    EXPECT_EQ(std::optional<DWORD>(state), CurrentState());
}

void DriverInstalled(bool expected)
{
    EXPECT_EQ(expected, Exists(InstalledDriverFile())) << "installed driver file";
}

// An Install that stopped before it copied or registered anything.
void NothingInstalled(const Trace& calls)
{
    NoCall(calls, "CreateFileW");
    NoCall(calls, OpenScm(SC_MANAGER_CREATE_SERVICE));
    NoCall(calls, "CreateServiceW");
    Absent();
    DriverInstalled(false);
}

const std::vector<Step> kEveryExportFails = {Do(Export::Install, 1243), Do(Export::Start, 1243), Do(Export::Stop, 1243),
                                             Do(Export::Uninstall, 1243), Get(1060, kUntouched)};

// A start pending reads as installed and not running.
std::vector<FaultCase> StartPendingCases()
{
    const DWORD state = SERVICE_START_PENDING;
    return {
        {"StartPendingReadsAsNotRunning",
         Initial::Stopped,
         [state](ScmSpy& s) { s.queryStatus = Reporting(state); },
         {Get(0, 1), Do(Export::Install, 0), Do(Export::Stop, 1062), Do(Export::Start, 0)},
         [](const Trace& calls) {
             NoCall(calls, "CreateFileW");
             NoCall(calls, "ControlService");
             EXPECT_EQ(1u, CountOf(calls, OpenService(SERVICE_START)));
             ASSERT_EQ(1u, CountOf(calls, "StartServiceW"));
             EXPECT_TRUE(WaitForState(SERVICE_RUNNING)) << "the start request was not carried out";
         }},
        {"StartPendingIsUninstalled",
         Initial::Stopped,
         [state](ScmSpy& s) { s.queryStatus = Reporting(state); },
         {Do(Export::Uninstall, 0)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, "DeleteService"));
             EXPECT_TRUE(WaitUntilGone());
             DriverInstalled(false);
         }},
    };
}

// The first `times` status queries find the service STOP_PENDING, the rest
// see it as it is.
auto PendingFor(int times)
{
    auto left = std::make_shared<int>(times);
    return [left](SERVICE_STATUS* status) -> std::optional<BOOL> {
        if (*left == 0) {
            return std::nullopt;
        }
        --*left;
        return Reporting(SERVICE_STOP_PENDING)(status);
    };
}

// A stop pending is no stop done: it reads as installed on the status line,
// and Start, Stop and Uninstall wait for it to end before they go on; one
// that never ends fails each of them, with nothing done.
std::vector<FaultCase> StopPendingCases()
{
    return {
        {"StopPendingThatNeverEndsFailsAndChangesNothing",
         Initial::Stopped,
         [](ScmSpy& s) { s.queryStatus = Reporting(SERVICE_STOP_PENDING); },
         {Get(0, 1), Do(Export::Install, 0), Do(Export::Stop, 1243), Do(Export::Start, 1243),
          Do(Export::Uninstall, 1243)},
         [](const Trace& calls) {
             NoCall(calls, "CreateFileW");
             NoCall(calls, "ControlService");
             NoCall(calls, "StartServiceW");
             NoCall(calls, "DeleteService");
             InState(SERVICE_STOPPED);
             DriverInstalled(true);
         }},
        {"StopPendingThatEndsLetsStopReturn",
         Initial::Stopped,
         [](ScmSpy& s) { s.queryStatus = PendingFor(3); },
         {Do(Export::Stop, 0)},
         [](const Trace& calls) {
             NoCall(calls, "ControlService");
             EXPECT_GE(CountOf(calls, "QueryServiceStatus"), 4u) << "asked again until it stopped";
             InState(SERVICE_STOPPED);
         }},
        {"StopPendingThatEndsIsStarted",
         Initial::Stopped,
         [](ScmSpy& s) { s.queryStatus = PendingFor(3); },
         {Do(Export::Start, 0)},
         [](const Trace& calls) {
             ASSERT_EQ(1u, CountOf(calls, "StartServiceW"));
             EXPECT_TRUE(WaitForState(SERVICE_RUNNING)) << "the start request was not carried out";
         }},
        {"StopPendingThatEndsIsUninstalled",
         Initial::Stopped,
         [](ScmSpy& s) { s.queryStatus = PendingFor(3); },
         {Do(Export::Uninstall, 0)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, "DeleteService"));
             EXPECT_TRUE(WaitUntilGone());
             DriverInstalled(false);
         }},
    };
}

// Wine deletes an entry at once; Windows only marks it until its last handle
// closes, and meanwhile CreateService, ChangeServiceConfig and StartService
// fail with 1072. Install must say so, with nothing copied over the file.
std::vector<FaultCase> MarkedForDeletionCases()
{
    auto marked = [](ScmSpy& s) {
        s.changeConfig = Refused(ERROR_SERVICE_MARKED_FOR_DELETE);
        s.startService = Refused(ERROR_SERVICE_MARKED_FOR_DELETE);
        s.createService = NoHandle(ERROR_SERVICE_MARKED_FOR_DELETE);
    };
    auto nothingCopied = [](DWORD state) {
        return [state](const Trace& calls) {
            EXPECT_EQ(2u, CountOf(calls, "ChangeServiceConfigW nothing -> error 1072"));
            NoCall(calls, "CreateFileW");
            NoCall(calls, "CreateServiceW");
            InState(state);
            DriverInstalled(true);
        };
    };
    return {
        {"MarkedForDeletionInstallFailsAndCopiesNothing",
         Initial::Stopped,
         marked,
         {Do(Export::Install, 1072), Get(0, 1), Do(Export::Start, 1243), Do(Export::Install, 1072)},
         nothingCopied(SERVICE_STOPPED)},
        {"MarkedForDeletionWhileRunningInstallFails",
         Initial::Running,
         marked,
         {Do(Export::Install, 1072), Get(0, 2), Do(Export::Install, 1072)},
         nothingCopied(SERVICE_RUNNING)},
        // A question that cannot be asked (no right to change the entry) is no mark.
        {"MarkQuestionRefusedIsNoMark",
         Initial::Stopped,
         [](ScmSpy& s) { s.openService = RefusingFor(SERVICE_CHANGE_CONFIG); },
         {Do(Export::Install, 0)},
         [](const Trace& calls) {
             NoCall(calls, "ChangeServiceConfigW");
             NoCall(calls, "CreateFileW");
             InState(SERVICE_STOPPED);
         }},
    };
}

// A driver without an unload routine cannot be stopped: ControlService fails
// with 1052 (Wine would accept the stop and stay STOP_PENDING), and a status
// that says the service takes no stop means the same. Stop says so at once:
// no question after the refusal, no wait. The stand-in really has no unload
// routine meanwhile, so the refusal is the one Windows would give it; the
// tear-down gives it back.
std::vector<FaultCase> CannotStopCases()
{
    return {
        {"StopRefusedWith1052ReturnsAtOnce",
         Initial::Running,
         [](ScmSpy& s) {
             standin::Client().SetUnloadable(false);
             s.controlService = Refused(ERROR_INVALID_SERVICE_CONTROL);
         },
         {Do(Export::Stop, 1052)},
         [](const Trace& calls) {
             ASSERT_EQ(1u, CountOf(calls, "ControlService 1 -> error 1052"));
             EXPECT_EQ("ControlService 1 -> error 1052", calls.back()) << "asked or waited after the refusal";
             InState(SERVICE_RUNNING);
         }},
        {"StatusThatTakesNoStopIsNotSentOne",
         Initial::Running,
         [](ScmSpy& s) { s.queryStatus = Reporting(SERVICE_RUNNING); },
         {Do(Export::Stop, 1052), Get(0, 2)},
         [](const Trace& calls) {
             NoCall(calls, "ControlService");
             EXPECT_EQ(2u, CountOf(calls, "QueryServiceStatus")) << "one question per export, no wait";
             InState(SERVICE_RUNNING);
         }},
    };
}

std::vector<FaultCase> Cases()
{
    std::vector<FaultCase> cases = {
        {"ScmUnavailable", Initial::NotInstalled, [](ScmSpy& s) { s.openScm = NoHandle(ERROR_ACCESS_DENIED); },
         kEveryExportFails,
         [](const Trace& calls) {
             NoCall(calls, "CreateFileW");
             NoCall(calls, "OpenServiceW");
             Absent();
             DriverInstalled(false);
         }},
        {"ScmUnavailableWhileInstalled", Initial::Stopped, [](ScmSpy& s) { s.openScm = NoHandle(ERROR_ACCESS_DENIED); },
         kEveryExportFails,
         [](const Trace& calls) {
             NoCall(calls, "OpenServiceW");
             InState(SERVICE_STOPPED);
             DriverInstalled(true);
         }},
        {"CreateServiceFails",
         Initial::NotInstalled,
         [](ScmSpy& s) { s.createService = NoHandle(ERROR_ACCESS_DENIED); },
         {Do(Export::Install, 1243), Get(0, kUntouched)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, "CreateServiceW"));
             Absent();
             EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(SourceDriverPath())) << "the copy stays";
         }},
        {"NoWindowsDirectoryOnInstall",
         Initial::NotInstalled,
         [](ScmSpy& s) {
             s.windowsDirectory = [](wchar_t*, UINT) -> std::optional<UINT> {
                 ::SetLastError(ERROR_ACCESS_DENIED);
                 return 0u;
             };
         },
         {Do(Export::Install, 1243), Get(0, kUntouched)},
         NothingInstalled},
        // Too small a buffer is answered with the size needed and nothing in it.
        {"WindowsDirectoryTooLongOnInstall",
         Initial::NotInstalled,
         [](ScmSpy& s) { s.windowsDirectory = [](wchar_t*, UINT size) -> std::optional<UINT> { return size + 40; }; },
         {Do(Export::Install, 1243), Get(0, kUntouched)},
         NothingInstalled},
        {"NoWindowsDirectoryOnUninstall",
         Initial::Stopped,
         [](ScmSpy& s) {
             s.windowsDirectory = [](wchar_t*, UINT) -> std::optional<UINT> {
                 ::SetLastError(ERROR_ACCESS_DENIED);
                 return 0u;
             };
         },
         // The entry is gone before the file's path is built, and stays gone.
         {Do(Export::Uninstall, 1243), Get(0, kUntouched), Do(Export::Uninstall, 1243)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, "DeleteService"));
             NoCall(calls, "DeleteFileW");
             EXPECT_TRUE(WaitUntilGone());
             DriverInstalled(true);
         }},
        {"QueryStatusFails",
         Initial::Stopped,
         [](ScmSpy& s) { s.queryStatus = Refused(ERROR_ACCESS_DENIED); },
         {Get(1060, kUntouched), Do(Export::Start, 1243), Do(Export::Stop, 1243), Do(Export::Uninstall, 1243),
          Do(Export::Install, 1243)},
         [](const Trace& calls) {
             NoCall(calls, "StartServiceW");
             NoCall(calls, "ControlService");
             NoCall(calls, "DeleteService");
             NoCall(calls, "CreateFileW");
             InState(SERVICE_STOPPED);
         }},
        // For lack of rights, say: reads as not installed.
        {"StatusQueryRefused",
         Initial::Stopped,
         [](ScmSpy& s) { s.openService = RefusingFor(SERVICE_QUERY_STATUS); },
         {Get(0, kUntouched), Do(Export::Start, 1243), Do(Export::Stop, 1243), Do(Export::Uninstall, 1243)},
         [](const Trace& calls) {
             EXPECT_EQ(4u, CountOf(calls, OpenService(SERVICE_QUERY_STATUS, ERROR_ACCESS_DENIED)));
             NoCall(calls, "QueryServiceStatus");
             NoCall(calls, "StartServiceW");
             NoCall(calls, "ControlService");
             NoCall(calls, "DeleteService");
             InState(SERVICE_STOPPED);
             DriverInstalled(true);
         }},
        {"ServiceRefusedForStartAndDelete",
         Initial::Stopped,
         [](ScmSpy& s) { s.openService = OnlyFor(SERVICE_QUERY_STATUS); },
         {Do(Export::Start, 1243), Do(Export::Uninstall, 1243)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, OpenService(SERVICE_START, ERROR_ACCESS_DENIED)));
             EXPECT_EQ(1u, CountOf(calls, OpenService(DELETE, ERROR_ACCESS_DENIED)));
             NoCall(calls, "DeleteFileW");
             InState(SERVICE_STOPPED);
             DriverInstalled(true);
         }},
        {"ServiceRefusedForStop",
         Initial::Running,
         [](ScmSpy& s) { s.openService = OnlyFor(SERVICE_QUERY_STATUS); },
         {Do(Export::Stop, 1243)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, OpenService(SERVICE_STOP, ERROR_ACCESS_DENIED)));
             InState(SERVICE_RUNNING);
         }},
        {"StartRefused",
         Initial::Stopped,
         [](ScmSpy& s) { s.startService = Refused(ERROR_ACCESS_DENIED); },
         {Do(Export::Start, 1243)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, "StartServiceW"));
             InState(SERVICE_STOPPED);
         }},
        // Marked earlier, by another program say: the uninstall goes on.
        {"MarkedForDelete",
         Initial::Stopped,
         [](ScmSpy& s) { s.deleteService = Refused(ERROR_SERVICE_MARKED_FOR_DELETE); },
         {Do(Export::Uninstall, 0)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, DeleteDriver()));
             DriverInstalled(false);
         }},
        {"DeleteRefused",
         Initial::Stopped,
         [](ScmSpy& s) { s.deleteService = Refused(ERROR_ACCESS_DENIED); },
         {Do(Export::Uninstall, 1243)},
         [](const Trace& calls) {
             NoCall(calls, "DeleteFileW");
             InState(SERVICE_STOPPED);
             DriverInstalled(true);
         }},
        // Stopped by someone else between the query and the stop.
        {"StopFindsItNotActive",
         Initial::Running,
         [](ScmSpy& s) { s.controlService = Refused(ERROR_SERVICE_NOT_ACTIVE); },
         {Do(Export::Stop, 0)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, "ControlService 1"));
             InState(SERVICE_RUNNING);
         }},
        {"StopRefused",
         Initial::Running,
         [](ScmSpy& s) { s.controlService = Refused(ERROR_ACCESS_DENIED); },
         {Do(Export::Stop, 1243), Get(0, 2)},
         [](const Trace& calls) {
             EXPECT_EQ(1u, CountOf(calls, "ControlService 1"));
             InState(SERVICE_RUNNING);
         }},
    };
    for (std::vector<FaultCase> more :
         {StartPendingCases(), StopPendingCases(), MarkedForDeletionCases(), CannotStopCases()}) {
        cases.insert(cases.end(), more.begin(), more.end());
    }
    return cases;
}

class Fault : public ServiceTest, public ::testing::WithParamInterface<FaultCase> {};

}  // namespace

TEST_P(Fault, ExportsGiveTheirNumbersAndCleanUp)
{
    const FaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BringTo(c.initial));
    c.inject(*spy);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + NameOf(c.steps[i].call));
        Expect(c.steps[i]);
    }
    Trace calls = spy->TakeTrace();
    std::string lines;
    for (const std::string& line : calls) {
        lines += "\n  " + line;
    }
    SCOPED_TRACE("calls made:" + lines);
    c.verify(calls);
}

INSTANTIATE_TEST_SUITE_P(Injected, Fault, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });
