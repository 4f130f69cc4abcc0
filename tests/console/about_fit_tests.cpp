// The About box's second line fits its 114 x 8 dialog units, and the
// prompt's countdown line stays above its list, measured in a process of
// each DPI (Wine reads the DPI once, when a process starts).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "dpi.h"
#include "program_dir.h"

namespace {

using test_support::Dpi;

// What `program`, beside this one, prints at `dpi`: its first line, and
// the rest in `more`.
std::string MeasureLine(const wchar_t* program, DWORD dpi, std::string* more = nullptr)
{
    Dpi setting(dpi);
    const std::wstring dir = standin::ProgramDir();
    const std::wstring out = dir + program + L"-" + std::to_wstring(dpi) + L".txt";
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::wstring line = L"\"" + dir + program + L".exe\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;
    si.hStdError = file;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        ::WaitForSingleObject(pi.hProcess, 30000);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    ::CloseHandle(file);
    std::string first;
    {
        std::ifstream in(std::string(out.begin(), out.end()));
        std::getline(in, first);
        if (more) {
            std::stringstream rest;
            rest << in.rdbuf();
            *more = rest.str();
        }
    }
    ::DeleteFileW(out.c_str());
    return first;
}

struct Measured {
    int dpi = 0, width = 0, height = 0, text = 0, linesHeight = 0;
    std::string line;
};

Measured Measure(DWORD dpi)
{
    Measured m;
    m.line = MeasureLine(L"about_measure", dpi);
    std::sscanf(m.line.c_str(), "dpi=%d width=%d height=%d text=%d lines_height=%d", &m.dpi, &m.width, &m.height,
                &m.text, &m.linesHeight);
    return m;
}

}  // namespace

class AboutBoxAtDpi : public ::testing::TestWithParam<DWORD> {};

TEST_P(AboutBoxAtDpi, TheSecondLineFitsItsControl)
{
    const Measured m = Measure(GetParam());
    std::printf("%s\n", m.line.c_str());
    ASSERT_EQ(static_cast<int>(GetParam()), m.dpi) << "the process did not take the DPI: " << m.line;
    ASSERT_GT(m.width, 0) << m.line;
    EXPECT_LE(m.text, m.width) << "the line is cut: " << m.line;
    EXPECT_LE(m.linesHeight, m.height) << "the line wraps below its control: " << m.line;
}

INSTANTIATE_TEST_SUITE_P(About, AboutBoxAtDpi, ::testing::Values(96u, 144u));

class PromptAtDpi : public ::testing::TestWithParam<DWORD> {};

// The texts above the list ("All checked processes will be stopped in", the
// seconds, "seconds.") end above the list's top border, and each is whole.
TEST_P(PromptAtDpi, TheCountdownLineStaysAboveTheList)
{
    std::string texts;
    const std::string line = MeasureLine(L"prompt_measure", GetParam(), &texts);
    std::printf("%s\n%s", line.c_str(), texts.c_str());
    int dpi = 0, lineTop = 0, textBottom = 0, listTop = 0, fits = 0;
    ASSERT_EQ(5, std::sscanf(line.c_str(), "dpi=%d line_top=%d text_bottom=%d list_top=%d fits=%d", &dpi, &lineTop,
                             &textBottom, &listTop, &fits))
        << line;
    ASSERT_EQ(static_cast<int>(GetParam()), dpi) << "the process did not take the DPI: " << line;
    EXPECT_LT(textBottom, listTop) << "the line runs into the list's border: " << line;
    EXPECT_EQ(1, fits) << "a text of the line is cut: " << line;
}

INSTANTIATE_TEST_SUITE_P(Prompt, PromptAtDpi, ::testing::Values(96u, 144u));
