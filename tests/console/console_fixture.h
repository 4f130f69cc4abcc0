// The real KorvelGUI.exe driven from outside under Xvfb, with the real
// ostrel.dll, Wine's service manager and the stand-in as "Zanteth": what the
// console test programs share.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "gate_fixture.h"
#include "prompt_timing.h"
#include "remote.h"
#include "temp_files.h"
#include "wait.h"

namespace console_test {

extern const wchar_t kService[];
extern const wchar_t kMain[];
extern const wchar_t kGreyList[];
extern const wchar_t kNotInstalled[];
extern const wchar_t kInstalled[];
extern const wchar_t kStarted[];

void RemoveEverything();
// A cell shows a path whole, or its start and its whole file name around an
// ellipsis when the column is too narrow.
::testing::AssertionResult ShowsPath(const std::wstring& path, const std::wstring& cell);
// True once the prompt takes answers for certain: its countdown has left its
// start, which it handles only after its "shown" message, and the arming
// time has passed since. For typed keys, which must not be repeated.
bool WaitArmed(HWND prompt);
// Clicks the prompt's OK until it is gone.
bool AnswerOk(HWND prompt);
// The owner is enabled again just after the dialog is hidden.
bool WaitEnabled(HWND hwnd);
// Sends what a click on button `id` sends its dialog; true once the handler
// has returned (within 20 s). A box it opened would hold it: no box, then.
bool SendClick(HWND dialog, int id);
using test_support::Exists;
using test_support::Quoted;
using test_support::TempMarker;
using test_support::WaitUntil;

class Console : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void Launch();
    // Clicks a button and, when the export fails, expects and closes the box.
    void Press(int id, bool expectBox);
    void ExpectStatus(const wchar_t* text);
    void ExpectNoBox();
    void InstallAndStart();
    void StartMonitoring();
    void Queue(const std::vector<uint32_t>& pids);
    void Queue3() { Queue({4001, 4002, 4003}); }

    std::unique_ptr<remote::Program> app;
    std::unique_ptr<standin::Client> client;
    HWND main = nullptr;
};

}  // namespace console_test
