// The Windows Installer package through Wine's own msiexec, each case in a
// prefix of its own: silent installs with and without the try-out, the
// console gating a real program from the installed folder, upgrades and a
// refused downgrade, the same version again, the setup program and the
// package refusing each other, and removals that leave nothing or refuse
// whole. Every run writes a verbose log (/l*v), read for what it did.
#include <windows.h>
#include <msi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "install_support.h"

using namespace package_test;

namespace {

// Everything the package installs with the try-out: the setup program's
// files but its uninstaller, as msiexec removes the package.
std::set<std::wstring> WithoutUninstaller(std::set<std::wstring> files)
{
    files.erase(L"Uninstall.exe");
    return files;
}
const std::set<std::wstring> kPackageAll = WithoutUninstaller(kInstalled);
const std::set<std::wstring> kPackageProduct = WithoutUninstaller(kProduct);

std::wstring ThisBuildsPackage()
{
    return GetProgramDir() + L"..\\packages\\" KORVEL_MSI_NAME;
}
std::wstring OlderPackage()
{
    return GetProgramDir() + L"KorvelGUI-0.9.0.0-test.msi";
}
std::wstring NewerPackage()
{
    return GetProgramDir() + L"KorvelGUI-99.0.0.0-test.msi";
}

const DWORD kInstallFailure = 1603;

struct MsiRun {
    DWORD code;
    std::string log;
};

// msiexec with `arguments`, silent, its verbose log in the prefix's own folder.
MsiRun Msiexec(const std::wstring& arguments, const wchar_t* name)
{
    const std::wstring log = KnownFolder(CSIDL_COMMON_APPDATA) + L"\\korvel-msi-" + name + L".log";
    ::DeleteFileW(log.c_str());
    const DWORD code = RunToEnd(L"msiexec.exe " + arguments + L" /qn /l*v " + Quoted(log), 180000);
    return MsiRun{code, Contents(log)};
}
MsiRun Install(const std::wstring& package, const std::wstring& properties, const wchar_t* name)
{
    return Msiexec(L"/i " + Quoted(package) + (properties.empty() ? L"" : L" " + properties), name);
}

// The log line of an action that ran ("Action start <time>: <name>.").
bool Ran(const std::string& log, const std::string& action)
{
    for (std::string::size_type at = log.find("Action start "); at != std::string::npos;
         at = log.find("Action start ", at + 1)) {
        const std::string::size_type end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(": " + action + ".") != std::string::npos) {
            return true;
        }
    }
    return false;
}
bool Says(const std::string& log, const std::string& text)
{
    return log.find(text) != std::string::npos;
}

// The installed products of the package's every version.
std::vector<std::wstring> ProductCodes()
{
    std::vector<std::wstring> codes;
    wchar_t code[39] = {};
    for (DWORD i = 0; ::MsiEnumRelatedProductsW(L"{" KORVEL_MSI_UPGRADE_CODE L"}", 0, i, code) == ERROR_SUCCESS; ++i) {
        codes.push_back(code);
    }
    return codes;
}

std::wstring EntryKey(const std::wstring& code)
{
    return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + code;
}
std::wstring PackageEntryValue(const std::wstring& code, const wchar_t* name)
{
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, EntryKey(code).c_str(), name,
                       RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return L"(none)";
    }
    return buffer;
}
// The one installed version's product code, "" when not exactly one is installed.
std::wstring OnlyProductCode()
{
    const std::vector<std::wstring> codes = ProductCodes();
    EXPECT_EQ(1u, codes.size());
    return codes.size() == 1 ? codes[0] : std::wstring();
}

// The Start-menu entry where the install says it put it: Windows gives an
// install for all users the common Start menu, Wine 8 the user's.
std::wstring ShortcutOf(const std::string& log)
{
    const std::string key = "Property(S): ProgramMenuFolder = ";
    const std::string::size_type at = log.find(key);
    if (at == std::string::npos) {
        return std::wstring();
    }
    std::string folder = log.substr(at + key.size(), log.find_first_of("\r\n", at) - at - key.size());
    return std::wstring(folder.begin(), folder.end()) + L"KorvelGUI\\KorvelGUI.lnk";
}

// The shell link's LinkFlags (offset 0x14 of its header) ask for elevation.
bool RunsAsAdministrator(const std::wstring& link)
{
    const std::string bytes = Contents(link);
    if (bytes.size() < 0x18) {
        return false;
    }
    const unsigned flags = static_cast<unsigned char>(bytes[0x14]) | static_cast<unsigned char>(bytes[0x15]) << 8;
    return (flags & SLDF_RUNAS_USER) != 0;
}

void ExpectTheBuildsFilesIn(const std::set<std::wstring>& files)
{
    const std::wstring bin = GetProgramDir() + L"..\\bin\\";
    for (const std::wstring& entry : files) {
        if (entry.back() != L'\\') {
            EXPECT_TRUE(Contents(bin + entry) == Contents(InstallDir() + L"\\" + entry))
                << Narrow(entry) << " is not the build's";
        }
    }
}

// An install of the build's package as `properties` ask: the files, the
// entry as the setup program's, the shortcut; the log said so.
std::wstring ExpectInstalled(const MsiRun& run, const std::set<std::wstring>& files)
{
    EXPECT_EQ(0u, run.code);
    EXPECT_EQ(files, Tree(InstallDir()));
    ExpectTheBuildsFilesIn(files);
    for (const char* action : {"FindRelatedProducts", "LaunchConditions", "InstallValidate", "InstallFiles",
                               "CreateShortcuts", "KorvelRunAsAdministrator", "RegisterProduct", "PublishProduct"}) {
        EXPECT_TRUE(Ran(run.log, action)) << action;
    }
    EXPECT_FALSE(Ran(run.log, "KorvelRemoveDriverService"));
    EXPECT_FALSE(KeyExists(kUninstallKey)) << "the setup program's entry";

    const std::wstring code = OnlyProductCode();
    EXPECT_EQ(L"KorvelGUI", PackageEntryValue(code, L"DisplayName"));
    EXPECT_EQ(L"Korvel", PackageEntryValue(code, L"Publisher"));
    EXPECT_EQ(L"" KORVEL_VERSION, PackageEntryValue(code, L"DisplayVersion"));
    EXPECT_EQ(InstallDir() + L"\\Help.txt", PackageEntryValue(code, L"URLInfoAbout"));
    EXPECT_EQ(InstallDir() + L"\\Help.txt", PackageEntryValue(code, L"HelpLink"));

    const std::wstring link = ShortcutOf(run.log);
    EXPECT_EQ(InstallDir() + L"\\KorvelGUI.exe", ReadLink(link).target) << Narrow(link);
    // A folder property of the installer ends in a backslash.
    EXPECT_EQ(InstallDir() + L"\\", ReadLink(link).directory);
    EXPECT_TRUE(RunsAsAdministrator(link)) << Narrow(link);
    EXPECT_TRUE(Says(run.log, "KorvelGUI: Marked " + Narrow(link) + " to run as administrator"));
    return link;
}

// A removal that left nothing of the package, the gate included.
void ExpectRemoved(const MsiRun& run, const std::wstring& link)
{
    EXPECT_EQ(0u, run.code);
    EXPECT_TRUE(Ran(run.log, "KorvelRemoveDriverService"));
    EXPECT_TRUE(Ran(run.log, "RemoveFiles"));
    EXPECT_TRUE(ProductCodes().empty());
    EXPECT_FALSE(Exists(link));
    ExpectNothingLeft();
}

// Shell links are read through COM.
class Package : public ::testing::Test {
protected:
    void SetUp() override { ::CoInitialize(nullptr); }
    void TearDown() override { ::CoUninitialize(); }
};

TEST_F(Package, SilentInstallGatesARealProgramAndRemovalLeavesNothing)
{
    const MsiRun install = Install(ThisBuildsPackage(), L"TRYOUT=1", L"install");
    const std::wstring link = ExpectInstalled(install, kPackageAll);
    const std::wstring code = OnlyProductCode();

    {
        MonitoringConsole console;
        ASSERT_NO_FATAL_FAILURE(console.Start(link));
        EXPECT_EQ(Contents(TryOutDriver()), Contents(DriverFile())) << "the driver is the try-out's";
        HWND prompt = console.Prompt();
        ASSERT_TRUE(remote::AnswerUntilGone(prompt, [prompt] { remote::Click(prompt, IDOK); }));
        console.ExpectAnsweredByItsTicks();
        CloseConsoleWindow(console.Main());
    }
    ASSERT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));

    // By product code, as deployment tools remove.
    const MsiRun removal = Msiexec(L"/x " + code, L"remove");
    EXPECT_TRUE(Says(removal.log, "KorvelGUI: Stopped the driver service Zanteth"));
    EXPECT_TRUE(Says(removal.log, "KorvelGUI: Removed the driver service Zanteth"));
    EXPECT_TRUE(Says(removal.log, ", the try-out's driver"));
    ExpectRemoved(removal, link);
}

// Properties of the install and what it installs.
struct Choice {
    const wchar_t* name;
    const wchar_t* properties;
    const std::set<std::wstring>* files;
};
class TryOutChoice : public Package, public ::testing::WithParamInterface<Choice> {};

TEST_P(TryOutChoice, InstallsWhatIsAskedForAndRemovalLeavesNothing)
{
    const MsiRun install = Install(ThisBuildsPackage(), GetParam().properties, L"install");
    const std::wstring link = ExpectInstalled(install, *GetParam().files);
    const MsiRun removal = Msiexec(L"/x " + Quoted(ThisBuildsPackage()), L"remove");
    EXPECT_TRUE(Says(removal.log, "KorvelGUI: The driver service Zanteth is not installed"));
    ExpectRemoved(removal, link);
}

// ADDLOCAL names the product too: on Windows a child feature brings its
// parent with it, but Wine 8 installs the try-out alone (seen).
INSTANTIATE_TEST_SUITE_P(Properties, TryOutChoice,
                         ::testing::Values(Choice{L"None", L"", &kPackageProduct},
                                           Choice{L"TryOutProperty", L"TRYOUT=1", &kPackageAll},
                                           Choice{L"AddLocal", L"ADDLOCAL=Product,TryOut", &kPackageAll}),
                         [](const ::testing::TestParamInfo<Choice>& info) { return Narrow(info.param.name); });

// Install folders that others than administrators may change, or Program
// Files itself, each with the name of its case.
struct Folder {
    const wchar_t* name;
    std::wstring (*path)();
};
class FolderOutsideProgramFiles : public Package, public ::testing::WithParamInterface<Folder> {};

TEST_P(FolderOutsideProgramFiles, IsRefusedAndNothingIsInstalled)
{
    const std::wstring folder = GetParam().path();
    const MsiRun refused = Install(ThisBuildsPackage(), L"TRYOUT=1 " + Quoted(L"INSTALLDIR=" + folder), L"refused");
    EXPECT_EQ(kInstallFailure, refused.code);
    EXPECT_TRUE(Ran(refused.log, "KorvelRefuseFolder"));
    EXPECT_FALSE(Ran(refused.log, "InstallFiles"));
    EXPECT_TRUE(ProductCodes().empty());
    EXPECT_FALSE(Exists(folder + L"KorvelGUI.exe"));
    EXPECT_FALSE(Exists(InstallDir()));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderOutsideProgramFiles,
    ::testing::Values(Folder{L"OfTheSystemDrive",
                             [] { return KnownFolder(CSIDL_WINDOWS).substr(0, 3) + L"KorvelGUI\\"; }},
                      Folder{L"ProgramFilesItself", [] { return KnownFolder(CSIDL_PROGRAM_FILES) + L"\\"; }}),
    [](const ::testing::TestParamInfo<Folder>& info) { return Narrow(info.param.name); });

TEST_F(Package, AnUpgradeReplacesAnOlderOneWhileItsConsoleMonitors)
{
    const MsiRun older = Install(OlderPackage(), L"TRYOUT=1", L"older");
    ASSERT_EQ(0u, older.code);
    const std::wstring olderCode = OnlyProductCode();
    ASSERT_EQ(L"0.9.0.0", PackageEntryValue(olderCode, L"DisplayVersion"));
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start(ShortcutOf(older.log)));

    const MsiRun upgrade = Install(ThisBuildsPackage(), L"TRYOUT=1", L"upgrade");
    // Files in use are replaced when Windows next starts (3010).
    EXPECT_TRUE(upgrade.code == 0 || upgrade.code == ERROR_SUCCESS_REBOOT_REQUIRED) << upgrade.code;
    EXPECT_TRUE(Says(upgrade.log, "WIX_UPGRADE_DETECTED = " + Narrow(olderCode)));
    EXPECT_TRUE(Ran(upgrade.log, "RemoveExistingProducts"));
    EXPECT_FALSE(Says(upgrade.log, "KorvelGUI: Removed the driver service")) << "an upgrade keeps the gate";
    const std::wstring code = OnlyProductCode();
    EXPECT_NE(olderCode, code);
    EXPECT_EQ(L"" KORVEL_VERSION, PackageEntryValue(code, L"DisplayVersion"));
    EXPECT_EQ(kPackageAll, Tree(InstallDir()));
    if (upgrade.code == 0) {
        ExpectTheBuildsFilesIn(kPackageAll);
    }
    // The gate ran on through the upgrade: the open prompt still answers.
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    console.ExpectStillMonitoringAndAnswer();
    CloseConsoleWindow(console.Main());

    const std::wstring link = ShortcutOf(upgrade.log);
    const MsiRun removal = Msiexec(L"/x " + code, L"remove");
    ExpectRemoved(removal, link);
}

TEST_F(Package, ADowngradeIsRefusedAndChangesNothing)
{
    ASSERT_EQ(0u, Install(NewerPackage(), L"TRYOUT=1", L"newer").code);
    const std::wstring newer = OnlyProductCode();
    const std::set<std::wstring> before = Tree(InstallDir());
    const std::string driver = Contents(TryOutDriver());

    const MsiRun downgrade = Install(ThisBuildsPackage(), L"TRYOUT=1", L"downgrade");
    EXPECT_EQ(kInstallFailure, downgrade.code);
    EXPECT_TRUE(Says(downgrade.log, "WIX_DOWNGRADE_DETECTED = " + Narrow(newer)));
    EXPECT_TRUE(Ran(downgrade.log, "LaunchConditions"));
    EXPECT_FALSE(Ran(downgrade.log, "InstallFiles"));
    EXPECT_EQ(std::vector<std::wstring>{newer}, ProductCodes());
    EXPECT_EQ(L"99.0.0.0", PackageEntryValue(newer, L"DisplayVersion"));
    EXPECT_EQ(before, Tree(InstallDir()));
    EXPECT_TRUE(driver == Contents(TryOutDriver())) << "the newer one's driver stays";
}

TEST_F(Package, TheSameVersionAgainIsARepair)
{
    const MsiRun install = Install(ThisBuildsPackage(), L"TRYOUT=1", L"install");
    ASSERT_EQ(0u, install.code);
    const std::wstring code = OnlyProductCode();
    // A file gone, another damaged.
    ASSERT_TRUE(::DeleteFileW((InstallDir() + L"\\Help.txt").c_str()));
    {
        std::ofstream damaged(Narrow(InstallDir() + L"\\ostrel.dll"), std::ios::binary | std::ios::trunc);
        damaged << "damaged";
    }

    const MsiRun again = Install(ThisBuildsPackage(), L"", L"again");
    EXPECT_EQ(0u, again.code);
    EXPECT_TRUE(Says(again.log, "REINSTALL = ALL"));
    EXPECT_TRUE(Ran(again.log, "InstallFiles"));
    EXPECT_EQ(kPackageAll, Tree(InstallDir()));
    ExpectTheBuildsFilesIn(kPackageAll);
    EXPECT_EQ(std::vector<std::wstring>{code}, ProductCodes());
}

TEST_F(Package, TheSetupProgramAndThePackageRefuseEachOther)
{
    // The setup program's install first: the package refuses.
    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT"));
    const MsiRun refused = Install(ThisBuildsPackage(), L"TRYOUT=1", L"over-setup");
    EXPECT_EQ(kInstallFailure, refused.code);
    EXPECT_TRUE(Says(refused.log, "KORVELSETUPVERSION = " KORVEL_VERSION));
    EXPECT_FALSE(Ran(refused.log, "InstallFiles"));
    EXPECT_TRUE(ProductCodes().empty());
    ExpectStillInstalled();
    UninstallAndWait();
    ExpectNothingLeft();

    // The package first: the setup program refuses (exit code 2).
    const MsiRun install = Install(ThisBuildsPackage(), L"TRYOUT=1", L"install");
    ASSERT_EQ(0u, install.code);
    EXPECT_EQ(2u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT"));
    EXPECT_FALSE(KeyExists(kUninstallKey));
    EXPECT_EQ(kPackageAll, Tree(InstallDir()));
    EXPECT_EQ(1u, ProductCodes().size());
}

TEST_F(Package, RemovalRefusesWholeWhileTheServiceCannotBeStopped)
{
    const MsiRun install = Install(ThisBuildsPackage(), L"TRYOUT=1", L"install");
    ASSERT_EQ(0u, install.code);
    const std::wstring link = ShortcutOf(install.log);
    ASSERT_NO_FATAL_FAILURE(RegisterUnstoppableService());

    const MsiRun removal = Msiexec(L"/x " + Quoted(ThisBuildsPackage()), L"remove");
    EXPECT_EQ(kInstallFailure, removal.code);
    EXPECT_TRUE(Says(removal.log, "The driver service Zanteth is running and could not be stopped"));
    EXPECT_TRUE(Says(removal.log, "KorvelGUI was not removed"));
    // Refused before anything changed: the files, the shortcut and the gate
    // as they were. (Windows also rolls the product's registration back;
    // Wine 8 unpublishes it after the failed removal all the same (seen), so
    // its entry and product code are not asked for here.)
    EXPECT_EQ(kPackageAll, Tree(InstallDir()));
    ExpectTheBuildsFilesIn(kPackageAll);
    EXPECT_TRUE(Exists(link));
    EXPECT_FALSE(Says(removal.log, "KorvelGUI: Removed"));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
}

TEST_F(Package, AKernelDriverFileThatIsNotTheTryOutsIsKept)
{
    const MsiRun install = Install(ThisBuildsPackage(), L"TRYOUT=1", L"install");
    ASSERT_EQ(0u, install.code);
    const std::wstring link = ShortcutOf(install.log);
    ASSERT_NO_FATAL_FAILURE(InstallDriverWithTheConsole(false));
    ASSERT_EQ(Contents(TryOutDriver()), Contents(DriverFile()));
    const std::string operators = "the operator's own gate driver";
    {
        std::ofstream out(Narrow(DriverFile()), std::ios::binary | std::ios::trunc);
        out << operators;
    }

    const MsiRun removal = Msiexec(L"/x " + Quoted(ThisBuildsPackage()), L"remove");
    EXPECT_EQ(0u, removal.code);
    EXPECT_TRUE(Says(removal.log, "KorvelGUI: Removed the driver service Zanteth"));
    EXPECT_TRUE(Says(removal.log, "KorvelGUI: Kept " + Narrow(DriverFile())));
    EXPECT_EQ(operators, Contents(DriverFile()));
    EXPECT_FALSE(standin::ServiceExists(kService));
    EXPECT_FALSE(Exists(InstallDir()));
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(ProductCodes().empty());
}

}  // namespace
