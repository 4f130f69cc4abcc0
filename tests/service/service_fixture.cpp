#include "service_fixture.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "client.h"
#include "ostrel.h"

namespace service_test {

const wchar_t kServiceName[] = L"Zanteth";

const char* NameOf(Export e)
{
    switch (e) {
    case Export::Install:
        return "Install";
    case Export::Start:
        return "Start";
    case Export::Stop:
        return "Stop";
    case Export::Uninstall:
        return "Uninstall";
    case Export::GetStatus:
        return "GetStatus";
    }
    return "?";
}

void PrintTo(Export e, std::ostream* os)
{
    *os << NameOf(e);
}

void PrintTo(const Step& s, std::ostream* os)
{
    *os << NameOf(s.call) << " -> " << s.result;
    if (s.call == Export::GetStatus) {
        *os << ", status " << s.status;
    }
}

namespace {

std::wstring WindowsDir()
{
    wchar_t windows[MAX_PATH] = {};
    if (::GetWindowsDirectoryW(windows, MAX_PATH) == 0) {
        throw std::runtime_error("GetWindowsDirectoryW failed");
    }
    return windows;
}

}  // namespace

std::wstring InstalledDriverPath()
{
    return WindowsDir() + L"\\System32\\Drivers\\" + kServiceName + L".sys";
}

std::wstring InstalledDriverFile()
{
    const wchar_t* system = ThisPrefix() == Prefix::Win64 ? L"\\Sysnative" : L"\\System32";
    return WindowsDir() + system + L"\\Drivers\\" + kServiceName + L".sys";
}

std::wstring RedirectedDriverFolder()
{
    return WindowsDir() + L"\\SysWOW64\\drivers";
}

std::wstring SourceDriverPath()
{
    return ProgramDir() + DriverFolder() + L"\\korvel.sys";
}

std::optional<std::vector<char>> ReadBytes(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::wstring& path, const std::vector<char>& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + Narrow(path));
    }
}

std::optional<DWORD> CurrentState()
{
    const DWORD state = standin::ServiceState(kServiceName);
    return state ? std::optional<DWORD>(state) : std::nullopt;
}

::testing::AssertionResult WaitForState(DWORD state, DWORD timeoutMs)
{
    return test_support::WaitUntil([state] { return CurrentState() == std::optional<DWORD>(state); }, timeoutMs,
                                   "service state " + std::to_string(state), 10);
}

::testing::AssertionResult WaitUntilGone(DWORD timeoutMs)
{
    return test_support::WaitUntil([] { return !standin::ServiceExists(kServiceName); }, timeoutMs,
                                   "the service entry to go", 10);
}

void RemoveLeftovers()
{
    standin::RemoveService(kServiceName);
    if (!WaitUntilGone()) {
        throw std::runtime_error("the service entry outlived its deletion");
    }
    std::wstring installed = InstalledDriverFile();
    if (Exists(installed) && !::DeleteFileW(installed.c_str())) {
        throw std::runtime_error("cannot delete " + Narrow(installed));
    }
}

size_t CountOf(const Trace& trace, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& line : trace) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            ++n;
        }
    }
    return n;
}

std::string OpenScm(DWORD access)
{
    return "OpenSCManagerW " + Hex(access);
}

std::string OpenService(DWORD access, DWORD error)
{
    std::string line = "OpenServiceW " + Narrow(kServiceName) + " " + Hex(access);
    return error == ERROR_SUCCESS ? line : line + " -> error " + std::to_string(error);
}

std::string ReadSource(const std::wstring& source)
{
    return "CreateFileW " + Narrow(source) + " " + Hex(GENERIC_READ | READ_CONTROL) + " share " + Hex(FILE_SHARE_READ) +
           " disposition " + std::to_string(OPEN_EXISTING);
}

std::string WriteInstalled()
{
    return "CreateFileW " + Narrow(InstalledDriverFile()) + " " + Hex(GENERIC_WRITE) + " share " + Hex(0) +
           " disposition " + std::to_string(CREATE_ALWAYS);
}

Trace CopyDriver(const std::wstring& source)
{
    return {ReadSource(source), WriteInstalled()};
}

size_t CountCopies(const Trace& trace, const std::wstring& source)
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < trace.size(); ++i) {
        if (trace[i] == ReadSource(source) && trace[i + 1] == WriteInstalled()) {
            ++n;
        }
    }
    return n;
}

std::string DeleteDriver()
{
    return "DeleteFileW " + Narrow(InstalledDriverFile());
}

Trace QueryOfMissing()
{
    return {OpenScm(SC_MANAGER_CONNECT), OpenService(SERVICE_QUERY_STATUS, ERROR_SERVICE_DOES_NOT_EXIST)};
}

Trace QueryOfPresent()
{
    return {OpenScm(SC_MANAGER_CONNECT), OpenService(SERVICE_QUERY_STATUS), "QueryServiceStatus"};
}

Trace MarkQuestion(DWORD error)
{
    std::string change = "ChangeServiceConfigW nothing";
    if (error != ERROR_SUCCESS) {
        change += " -> error " + std::to_string(error);
    }
    return {OpenScm(SC_MANAGER_CONNECT), OpenService(SERVICE_CHANGE_CONFIG), change};
}

Trace operator+(Trace a, const Trace& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TempDir::TempDir()
{
    wchar_t base[MAX_PATH] = {};
    if (::GetTempPathW(MAX_PATH, base) == 0) {
        throw std::runtime_error("GetTempPathW failed");
    }
    for (unsigned n = 0; n < 1000; ++n) {
        std::wstring path = std::wstring(base) + L"svc" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                            std::to_wstring(n);
        if (::CreateDirectoryW(path.c_str(), nullptr)) {
            m_path = path;
            return;
        }
    }
    throw std::runtime_error("cannot make a temp directory");
}

TempDir::~TempDir()
{
    ::RemoveDirectoryW(m_path.c_str());
}

CurrentDirectory::CurrentDirectory(const std::wstring& path)
{
    wchar_t saved[MAX_PATH] = {};
    if (::GetCurrentDirectoryW(MAX_PATH, saved) == 0 || !::SetCurrentDirectoryW(path.c_str())) {
        throw std::runtime_error("cannot change to " + Narrow(path));
    }
    m_saved = saved;
}

CurrentDirectory::~CurrentDirectory()
{
    ::SetCurrentDirectoryW(m_saved.c_str());
}

void ServiceTest::SetUp()
{
    ASSERT_NO_THROW(ThisPrefix());
    ASSERT_NO_THROW(RemoveLeftovers());
    ASSERT_FALSE(Exists(InstalledDriverFile()));
    spy = std::make_unique<ScmSpy>(::GetModuleHandleW(L"ostrel.dll"));
}

void ServiceTest::TearDown()
{
    spy.reset();
    if (ThisPrefix() == Prefix::Win64) {
        // Nothing went to the redirected folder, which did not even come to be.
        EXPECT_FALSE(Exists(RedirectedDriverFolder())) << Narrow(RedirectedDriverFolder()) << " was made";
    }
    // A stand-in left without its unload routine would never stop.
    if (CurrentState() == std::optional<DWORD>(SERVICE_RUNNING)) {
        EXPECT_NO_THROW(standin::Client().SetUnloadable(true));
    }
    // The entry starts automatically: one left behind would start at the next boot of the prefix.
    EXPECT_NO_THROW(RemoveLeftovers());
}

Outcome ServiceTest::Call(Export e)
{
    const HandleCount before = spy->Handles();
    Outcome out{0, kUntouched};
    switch (e) {
    case Export::Install:
        out.result = Install();
        break;
    case Export::Start:
        out.result = Start();
        break;
    case Export::Stop:
        out.result = Stop();
        break;
    case Export::Uninstall:
        out.result = Uninstall();
        break;
    case Export::GetStatus:
        out.result = GetStatus(&out.status);
        break;
    }
    const HandleCount after = spy->Handles();
    EXPECT_EQ(after.opened - before.opened, after.closed - before.closed)
        << NameOf(e) << ": SCM handles got and closed";
    EXPECT_EQ(before.closedUnknown, after.closedUnknown) << NameOf(e) << " closed a handle it did not get";
    EXPECT_EQ(before.closedBeforeChildren, after.closedBeforeChildren)
        << NameOf(e) << " closed the SCM before its service handle";
    EXPECT_EQ(before.otherOpenAtDelete, after.otherOpenAtDelete)
        << NameOf(e) << " deleted the service with another handle to it open";
    return out;
}

void ServiceTest::Expect(const Step& step)
{
    Outcome out = Call(step.call);
    EXPECT_EQ(step.result, out.result) << NameOf(step.call);
    if (step.call == Export::GetStatus) {
        EXPECT_EQ(step.status, out.status) << "status value after GetStatus";
    }
}

void ServiceTest::BringTo(Initial state)
{
    if (state == Initial::NotInstalled) {
        return;
    }
    ASSERT_EQ(0u, Call(Export::Install).result);
    if (state == Initial::Running) {
        ASSERT_EQ(0u, Call(Export::Start).result);
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << "the driver did not reach the running state";
    }
    spy->TakeTrace();
}

}  // namespace service_test
