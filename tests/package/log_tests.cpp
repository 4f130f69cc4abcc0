// The installer's log, which it writes elevated: by default in a folder that
// only administrators and SYSTEM may change; named by /LOG=, it replaces
// only an earlier log of its own, and never writes through a link or into a
// file with a second name. Wherever the log cannot go, the install goes on.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "install_support.h"
#include "open_to_everyone.h"
#include "unix_links.h"

using namespace package_test;

namespace {

const char kMark[] = "KorvelGUI setup log\r\n";
const char kOld[] = "KorvelGUI setup log\r\nan earlier run's line\r\n";
const char kOthers[] = "a file of someone else's\r\n";
const char kInstalledLine[] = "Installed KorvelGUI";

void Put(const std::wstring& path, const std::string& text)
{
    std::ofstream out(path.c_str(), std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + Narrow(path));
    }
}

std::wstring DefaultLogFolder()
{
    return KnownFolder(CSIDL_COMMON_APPDATA) + L"\\KorvelGUI";
}
std::wstring DefaultLog()
{
    return DefaultLogFolder() + L"\\KorvelGUI-setup.log";
}

// A written log: ours from its first line, with this run's end in it.
void ExpectOurLog(const std::wstring& path)
{
    const std::string log = Contents(path);
    EXPECT_EQ(0u, log.rfind(kMark, 0)) << "not begun with the mark: " << log;
    EXPECT_NE(std::string::npos, log.find(kInstalledLine)) << log;
    EXPECT_EQ(std::string::npos, log.find("an earlier run's line")) << log;
}

// A folder of the test's under the temp folder, removed with whatever links
// it holds.
class Scratch {
public:
    Scratch()
    {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + L"korvel-log-" + std::to_wstring(::GetCurrentProcessId());
        if (!::CreateDirectoryW(m_path.c_str(), nullptr)) {
            throw std::runtime_error("cannot make " + Narrow(m_path));
        }
    }
    ~Scratch() { m_links.RemoveAll(m_path); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::wstring operator/(const wchar_t* name) const { return m_path + L"\\" + name; }
    const test_support::UnixLinks& Links() const { return m_links; }

private:
    test_support::UnixLinks m_links;
    std::wstring m_path;
};

struct NamedLog {
    const char* name;
    // Makes what lies at, or on the way to, `scratch / L"setup.log"` (or the
    // path the case names) before the install.
    void (*make)(const Scratch& scratch);
    const wchar_t* log;  // the /LOG= file, in the scratch folder
    bool written;        // whether the install's log is written there
    // A file of the case's that must stay as it was: "others" (someone
    // else's) or "earlier" (an earlier log), or null.
    const wchar_t* kept = nullptr;
};

void PrintTo(const NamedLog& c, std::ostream* os)
{
    *os << c.name;
}

class LogNamedOnTheCommandLine : public ::testing::TestWithParam<NamedLog> {
protected:
    void SetUp() override { ::CoInitialize(nullptr); }
    void TearDown() override { ::CoUninitialize(); }
};

TEST_P(LogNamedOnTheCommandLine, IsWrittenOnlyThroughOneNewFile)
{
    const NamedLog& c = GetParam();
    Scratch scratch;
    c.make(scratch);
    const std::wstring log = scratch / c.log;

    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /LOG=" + log)) << "the install did not go on";
    EXPECT_TRUE(Exists(InstallDir() + L"\\KorvelGUI.exe"));
    if (c.written) {
        ExpectOurLog(log);
        return;
    }
    // What was there stays as it was; nothing is made through a link.
    if (c.kept) {
        const std::wstring kept = scratch / c.kept;
        ASSERT_TRUE(Exists(kept)) << Narrow(kept) << " was deleted";
        EXPECT_EQ(std::wstring(c.kept) == L"others" ? kOthers : kOld, Contents(kept));
    }
    EXPECT_FALSE(Exists(scratch / L"missing")) << "a dangling link's target was made";
    EXPECT_FALSE(Exists(scratch / L"elsewhere\\setup.log")) << "the log was left behind a linked folder";
    const std::string left = Exists(log) ? Contents(log) : std::string();
    EXPECT_EQ(std::string::npos, left.find(kInstalledLine)) << "the log was written: " << left;
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogNamedOnTheCommandLine,
    ::testing::Values(
        NamedLog{"NothingThere", [](const Scratch&) {}, L"setup.log", true},
        NamedLog{"AnEarlierLogOfOurs", [](const Scratch& s) { Put(s / L"setup.log", kOld); }, L"setup.log", true},
        NamedLog{"AFileOfAnother", [](const Scratch& s) { Put(s / L"others", kOthers); }, L"others", false, L"others"},
        NamedLog{"AHardLinkToAFile",
                 [](const Scratch& s) {
                     Put(s / L"others", kOthers);
                     ASSERT_TRUE(::CreateHardLinkW((s / L"setup.log").c_str(), (s / L"others").c_str(), nullptr));
                 },
                 L"setup.log", false, L"others"},
        NamedLog{"AHardLinkToAnEarlierLog",
                 [](const Scratch& s) {
                     Put(s / L"earlier", kOld);
                     ASSERT_TRUE(::CreateHardLinkW((s / L"setup.log").c_str(), (s / L"earlier").c_str(), nullptr));
                 },
                 L"setup.log", false, L"earlier"},
        NamedLog{"ASymbolicLinkToAFile",
                 [](const Scratch& s) {
                     Put(s / L"others", kOthers);
                     s.Links().Make(s / L"others", s / L"setup.log");
                 },
                 L"setup.log", false, L"others"},
        NamedLog{"ASymbolicLinkToAnEarlierLog",
                 [](const Scratch& s) {
                     Put(s / L"earlier", kOld);
                     s.Links().Make(s / L"earlier", s / L"setup.log");
                 },
                 L"setup.log", false, L"earlier"},
        NamedLog{"ADanglingSymbolicLink",
                 [](const Scratch& s) {
                     Put(s / L"missing", "");
                     s.Links().Make(s / L"missing", s / L"setup.log");
                     ::DeleteFileW((s / L"missing").c_str());
                 },
                 L"setup.log", false},
        NamedLog{"ALinkedFolderOnTheWay",
                 [](const Scratch& s) {
                     ASSERT_TRUE(::CreateDirectoryW((s / L"elsewhere").c_str(), nullptr));
                     s.Links().Make(s / L"elsewhere", s / L"folder");
                 },
                 L"folder\\setup.log", false}),
    [](const ::testing::TestParamInfo<NamedLog>& info) { return std::string(info.param.name); });

}  // namespace

// Without /LOG=, in the machine's ProgramData, in a folder of its own that
// only administrators and SYSTEM may change; not in the user's temp folder.
// The next run replaces it.
TEST_F(FreshPrefix, DefaultLogIsInAFolderOnlyAdministratorsChange)
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring inTemp = std::wstring(temp) + L"KorvelGUI-setup.log";

    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT"));
    ExpectOurLog(DefaultLog());
    EXPECT_FALSE(Exists(inTemp));
    EXPECT_EQ(0u, test_support::EveryonesAccess(DefaultLogFolder()) & (FILE_ADD_FILE | FILE_DELETE_CHILD))
        << "others may change the log's folder";

    // Opened to Everyone meanwhile, the folder is closed again.
    ASSERT_TRUE(test_support::OpenToEveryone(DefaultLogFolder()));
    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT"));
    ExpectOurLog(DefaultLog());
    EXPECT_EQ(1u, [] {
        const std::string log = Contents(DefaultLog());
        size_t n = 0;
        for (size_t at = log.find(kInstalledLine); at != std::string::npos; at = log.find(kInstalledLine, at + 1)) {
            ++n;
        }
        return n;
    }()) << "the earlier run's lines are still there";
    EXPECT_EQ(0u, test_support::EveryonesAccess(DefaultLogFolder()) & (FILE_ADD_FILE | FILE_DELETE_CHILD))
        << "others may still change the log's folder";
}

// A log folder that is a link, made before the first install, is not used.
TEST_F(FreshPrefix, DefaultLogFolderThatIsALinkIsNotUsed)
{
    Scratch scratch;
    ASSERT_TRUE(::CreateDirectoryW((scratch / L"elsewhere").c_str(), nullptr));
    scratch.Links().Make(scratch / L"elsewhere", DefaultLogFolder());

    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT")) << "the install did not go on";
    EXPECT_FALSE(Exists(scratch / L"elsewhere\\KorvelGUI-setup.log")) << "the log was written through the link";
    scratch.Links().RemoveAll(DefaultLogFolder());
}
