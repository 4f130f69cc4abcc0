// Shared by the service tests: the driver service "Zanteth" as the system
// sees it, its files, and a fixture that starts and ends every test with
// neither the service nor its installed file.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "program_dir.h"
#include "scm_spy.h"
#include "temp_files.h"
#include "test_prefix.h"
#include "wait.h"

namespace service_test {

extern const wchar_t kServiceName[];
// Preset in the caller's status value: GetStatus must leave it alone unless
// it writes 1 or 2.
constexpr unsigned long kUntouched = 77;
// Bound for every wait on the service manager.
constexpr DWORD kServiceTimeoutMs = 15000;

enum class Export { Install, Start, Stop, Uninstall, GetStatus };
const char* NameOf(Export e);
void PrintTo(Export e, std::ostream* os);

enum class Initial { NotInstalled, Stopped, Running };

// One export call and what it must give.
struct Step {
    Export call;
    DWORD result;
    unsigned long status;  // compared for GetStatus only
};
void PrintTo(const Step& s, std::ostream* os);

// The prefix the test runs in: the answers the library's own look at the
// system must agree with.
using test_support::DriverFolder;
using test_support::Prefix;
using test_support::ThisPrefix;

// <Windows directory>\System32\Drivers\Zanteth.sys: the path the service
// entry stores, which the kernel reads.
std::wstring InstalledDriverPath();
// The same file as this 32-bit program reaches it: through Sysnative on
// 64-bit Windows, where its System32 is redirected to SysWOW64.
std::wstring InstalledDriverFile();
// <Windows directory>\SysWOW64\drivers, which 64-bit Windows redirects a
// 32-bit program's System32\Drivers to; a new 64-bit prefix has none.
std::wstring RedirectedDriverFolder();
// <program directory>\<DriverFolder()>\korvel.sys
std::wstring SourceDriverPath();
using standin::ProgramDir;

using test_support::Exists;
std::optional<std::vector<char>> ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::vector<char>& bytes);

// The service's current state; nullopt when it cannot be opened.
std::optional<DWORD> CurrentState();
::testing::AssertionResult WaitForState(DWORD state, DWORD timeoutMs = kServiceTimeoutMs);
::testing::AssertionResult WaitUntilGone(DWORD timeoutMs = kServiceTimeoutMs);
// Stops and deletes the service and deletes its installed file; throws when
// that cannot be done.
void RemoveLeftovers();

// Number of lines in `trace` that begin with `prefix`.
size_t CountOf(const Trace& trace, const std::string& prefix);

// The calls the library is expected to make, as the spy writes them.
std::string OpenScm(DWORD access);
std::string OpenService(DWORD access, DWORD error = ERROR_SUCCESS);
// The copy of the driver: its source opened for reading, shared for reading
// only, then the installed file made anew.
std::string ReadSource(const std::wstring& source);
std::string WriteInstalled();
Trace CopyDriver(const std::wstring& source);
// How often the copy from `source` appears in `trace`.
size_t CountCopies(const Trace& trace, const std::wstring& source);
std::string DeleteDriver();
// The query every export starts with.
Trace QueryOfMissing();
Trace QueryOfPresent();
// Install's question whether an installed entry is marked for deletion: a change of nothing.
Trace MarkQuestion(DWORD error = ERROR_SUCCESS);
Trace operator+(Trace a, const Trace& b);

// A fresh empty directory under the temp folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

// Changes the current directory for one scope.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::wstring& path);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::wstring m_saved;
};

struct Outcome {
    DWORD result;
    unsigned long status;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Calls an export (GetStatus with a value preset to kUntouched) and checks
    // that the library gave back every SCM handle it got.
    Outcome Call(Export e);
    void Expect(const Step& step);
    // Leaves the service in `state` through the exports, with no fault set.
    void BringTo(Initial state);

    std::unique_ptr<ScmSpy> spy;
};

}  // namespace service_test
