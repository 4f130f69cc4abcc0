// a) How long the grey-list dialog takes to open with 1 to 5000 rows, against
// a bare Win32 dialog on the same template that does the same work with plain
// Win32 calls: the same list-view calls with the repaint held and the rows'
// room made at once, the same fitted texts, info tips, styles, icon, timers,
// place on top and in the middle. Opening:
// from DoModal (or CreateDialogParamW) to the end of the dialog's
// initialisation; total: until the window is destroyed.
// b) From OK to the batch's end at the driver, through the real ostrel.dll and
// the stand-in driver, against the bare cost of the same requests.
// The two sides of each comparison take turns at going first.
#include "afx_attach.h"
#include "greylist.h"
#include "path_text.h"

#include <unique_any.h>

#include <tlhelp32.h>

#include "bench_stats.h"

#include "client.h"
#include "idle_watch.h"
#include "loaded_stand_in.h"
#include "gate_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class GreyListBenchApp : public CWinAppEx {};
GreyListBenchApp theApp;

using bench::Median;
using bench::MedianRange;
using bench::StampToTicks;
using bench::Ticks;
using bench::TicksToMs;

double NowMs()
{
    return TicksToMs(Ticks());
}

struct Row {
    DWORD pid;
    std::wstring path;
    bool deny;
};

std::vector<Row> MakeRows(int n)
{
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i)
        rows.push_back({static_cast<DWORD>(1000 + 4 * i),
                        L"C:\\Program Files\\Vendor\\bin\\tool" + std::to_wstring(i) + L".exe", i % 3 == 0});
    return rows;
}

struct Timing {
    double open;
    double total;
};

// Ends the run with no verdict: a figure from a failed step would be noise.
[[noreturn]] void Fail(const char* what, DWORD error = ::GetLastError())
{
    std::fflush(stdout);
    std::fprintf(stderr, "greylist_bench: %s (error %lu)\n", what, static_cast<unsigned long>(error));
    std::exit(2);
}

// The framework's dialog; it ends itself as soon as it is initialised.
class TimedForm : public CCallBackListForm {
public:
    using CCallBackListForm::CCallBackListForm;
    double initialisedAt = 0;

protected:
    BOOL OnInitDialog() override
    {
        const BOOL result = CCallBackListForm::OnInitDialog();
        initialisedAt = NowMs();
        EndDialog(IDOK);
        return result;
    }
};

Timing RunFramework(const std::vector<Row>& rows)
{
    std::vector<CheckProcessInfo> records;
    for (const Row& row : rows) {
        CheckProcessInfo record;
        record.ProcessId = row.pid;
        record.ImageName = row.path.c_str();
        record.Deny = row.deny;
        records.push_back(record);
    }
    TimedForm form(std::move(records), nullptr);
    const double start = NowMs();
    ::SetLastError(0);
    const INT_PTR result = form.DoModal();
    const double end = NowMs();
    // -1: the dialog was never made (no display, say); nothing was timed.
    if (result != IDOK || form.initialisedAt == 0)
        Fail("the prompt did not open: DoModal failed (without a display no dialog can be made)");
    return {form.initialisedAt - start, end - start};
}

// The same work written directly against Win32.
struct BareContext {
    const std::vector<Row>* rows;
    double initialisedAt;
};

// Room the list view leaves around a cell's text, as the prompt leaves it.
constexpr int kCellPadding = 16;

INT_PTR CALLBACK BareProc(HWND hDlg, UINT message, WPARAM, LPARAM lParam)
{
    if (message != WM_INITDIALOG)
        return FALSE;
    BareContext* context = reinterpret_cast<BareContext*>(lParam);
    HWND list = ::GetDlgItem(hDlg, IDC_PROCESS_LIST);
    ::SetDlgItemTextW(hDlg, IDC_SECONDS_LEFT, L"180");
    ::SetTimer(hDlg, CCallBackListForm::kCountdownTimerId, CCallBackListForm::kCountdownPeriodMs, nullptr);

    // The seconds' control measured and widened to the left, as the prompt
    // does, and the text before it cut back.
    {
        HWND seconds = ::GetDlgItem(hDlg, IDC_SECONDS_LEFT);
        RECT inside{};
        ::GetClientRect(seconds, &inside);
        SIZE text{};
        {
            const handles::WindowDC lineDc(seconds);
            const handles::SelectedObject lineFont(lineDc.get(), reinterpret_cast<HGDIOBJ>(
                                                                     ::SendMessageW(seconds, WM_GETFONT, 0, 0)));
            ::GetTextExtentPoint32W(lineDc.get(), L"180", 3, &text);
        }
        const int grow = static_cast<int>(text.cx) + 1 - inside.right;
        if (grow > 0) {
            RECT placed{};
            ::GetWindowRect(seconds, &placed);
            ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&placed), 2);
            const int left = placed.left - grow;
            ::SetWindowPos(seconds, nullptr, left, placed.top, placed.right - left, placed.bottom - placed.top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            for (HWND child = ::GetWindow(hDlg, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
                RECT other{};
                ::GetWindowRect(child, &other);
                ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&other), 2);
                if (child != seconds && other.top == placed.top && other.left < left && other.right > left)
                    ::SetWindowPos(child, nullptr, 0, 0, left - other.left, other.bottom - other.top,
                                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
    }

    RECT client{};
    ::GetClientRect(list, &client);
    const int unit = (client.right - client.left) / 10;
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                   LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES | LVS_EX_INFOTIP);

    // Texts measured and fitted in the list's font, as the prompt does.
    const handles::WindowDC dc(list);
    const handles::SelectedObject font(dc.get(), reinterpret_cast<HGDIOBJ>(::SendMessageW(list, WM_GETFONT, 0, 0)));
    std::vector<std::wstring> pids;
    pids.reserve(context->rows->size());
    int pidWidth = unit;
    for (const Row& row : *context->rows) {
        wchar_t pid[16];
        _snwprintf(pid, 16, L"%u", static_cast<unsigned int>(row.pid));
        SIZE size{};
        ::GetTextExtentPoint32W(dc.get(), pid, static_cast<int>(std::wcslen(pid)), &size);
        pidWidth = std::max(pidWidth, static_cast<int>(size.cx) + kCellPadding);
        pids.push_back(pid);
    }
    const int nameWidth = 5 * unit;
    const struct {
        const wchar_t* title;
        int width;
    } columns[3] = {{L"Deny", unit}, {L"PID", pidWidth}, {L"Image name", nameWidth}};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
        column.fmt = LVCFMT_LEFT;
        column.cx = columns[i].width;
        column.pszText = const_cast<LPWSTR>(columns[i].title);
        ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }

    ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ::SendMessageW(list, LVM_SETITEMCOUNT, static_cast<WPARAM>(context->rows->size()), 0);
    int index = 0;
    for (const Row& row : *context->rows) {
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_COLUMNS;
        item.iItem = index;
        item.pszText = const_cast<LPWSTR>(L"");
        ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));

        LVITEMW text{};
        text.iSubItem = 1;
        text.pszText = const_cast<LPWSTR>(pids[static_cast<size_t>(index)].c_str());
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text));
        const CString shown = FitPath(dc.get(), CString(row.path.c_str()), nameWidth - kCellPadding);
        text.iSubItem = 2;
        text.pszText = const_cast<LPWSTR>(shown.GetString());
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text));

        LVITEMW state{};
        state.stateMask = LVIS_STATEIMAGEMASK;
        state.state = INDEXTOSTATEIMAGEMASK(row.deny ? 2 : 1);
        ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&state));
        ++index;
    }
    ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(list, nullptr, TRUE);

    // Its own taskbar button, a minimise box, on top, the console's icon,
    // the in-view timer and the "shown" message.
    ::SetWindowLongW(hDlg, GWL_EXSTYLE, ::GetWindowLongW(hDlg, GWL_EXSTYLE) | WS_EX_APPWINDOW);
    ::SetWindowLongW(hDlg, GWL_STYLE, ::GetWindowLongW(hDlg, GWL_STYLE) | WS_MINIMIZEBOX);
    ::SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
    ::SendMessageW(hDlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    ::SendMessageW(hDlg, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    ::SetTimer(hDlg, CCallBackListForm::kInViewTimerId, CCallBackListForm::kInViewPeriodMs, nullptr);
    ::PostMessageW(hDlg, CCallBackListForm::kShownMessage, 0, 0);

    // Centred on the work area, as a dialog without an owner is.
    RECT work{}, placed{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    ::GetWindowRect(hDlg, &placed);
    ::SetWindowPos(hDlg, nullptr, (work.left + work.right - (placed.right - placed.left)) / 2,
                   (work.top + work.bottom - (placed.bottom - placed.top)) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    context->initialisedAt = NowMs();
    return TRUE;
}

Timing RunBare(const std::vector<Row>& rows)
{
    BareContext context{&rows, 0};
    const double start = NowMs();
    handles::UniqueWindow dialog(::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_GREYLIST),
                                                      nullptr, &BareProc, reinterpret_cast<LPARAM>(&context)));
    if (!dialog || context.initialisedAt == 0)
        Fail("the bare dialog did not open: CreateDialogParamW failed");
    // Hidden before it goes, as the system's own modal dialogs end.
    ::SetWindowPos(dialog.get(), nullptr, 0, 0, 0, 0,
                   SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    dialog.reset();
    const double end = NowMs();
    return {context.initialisedAt - start, end - start};
}

// ---- b) OK to batch done ----

const wchar_t kBenchService[] = L"KorvelStandInGreyBench";
constexpr DWORD kBatchTimeoutMs = 120000;

// Pumps this thread (the dialog's owner lives here) until `handle` is set.
bool PumpWait(HANDLE handle, DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        const DWORD spent = ::GetTickCount() - start;
        if (spent >= timeoutMs)
            return false;
        const DWORD result = ::MsgWaitForMultipleObjects(handle ? 1 : 0, &handle, FALSE, timeoutMs - spent,
                                                         QS_ALLINPUT);
        if (handle && result == WAIT_OBJECT_0)
            return true;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

void PumpFor(DWORD ms)
{
    PumpWait(nullptr, ms);
}

HWND WaitForPrompt(DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < timeoutMs) {
        HWND dialog = ::FindWindowW(L"#32770", L"Greylisted process");
        if (dialog && ::IsWindowVisible(dialog))
            return dialog;
        PumpFor(10);
    }
    return nullptr;
}

std::vector<_PROCESS_INFO> MakeRecords(int n)
{
    std::vector<_PROCESS_INFO> records;
    for (const Row& row : MakeRows(n))
        records.push_back(standin::MakeRecord(row.pid, row.path));
    return records;
}

struct CloseTiming {
    double total;           // OK posted to the arrival of the count answered 0
    double toFirstVerdict;  // OK posted to the first verdict's arrival
};

// The arrival of the batch's last request, the count answered 0, on the
// driver's clock: where both sides' clocks stop.
int64_t LastCountArrival(const std::vector<standin::LogEntry>& log)
{
    for (auto entry = log.rbegin(); entry != log.rend(); ++entry)
        if (entry->code == IOCTL_GET_DISPATCH_COUNT)
            return StampToTicks(entry->time100ns);
    Fail("no count logged", 0);
}

// One batch through the console's callback: shown, OK pressed once the
// prompt takes input, timed until the driver answers the next count with 0.
// An OK that came while the prompt was still arming is ignored, so it is
// posted again, and the clock started again, until the prompt takes one.
CloseTiming RunConsoleBatch(standin::Client& client, const std::vector<_PROCESS_INFO>& records)
{
    if (const unsigned long error = Init(&GreyListCallBack))
        Fail("Init", error);
    CloseTiming timing{};
    {
        test_support::IdleWatch idle(client);
        client.ClearLog();
        client.Queue(records);
        HWND dialog = WaitForPrompt(kBatchTimeoutMs);
        if (!dialog)
            Fail("no prompt", 0);
        PumpFor(CCallBackListForm::kArmingMs + 250);
        idle.Reset();
        client.ClearLog();
        int64_t okAt = 0;
        const DWORD start = ::GetTickCount();
        for (;;) {
            okAt = Ticks();
            ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                           reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
            if (PumpWait(idle.get(), 250))
                break;
            if (!::IsWindow(dialog) || !::IsWindowVisible(dialog)) {
                if (!PumpWait(idle.get(), kBatchTimeoutMs))
                    Fail("the batch did not end", 0);
                break;
            }
            if (::GetTickCount() - start > kBatchTimeoutMs)
                Fail("the prompt takes no answer", 0);
        }
        const std::vector<standin::LogEntry> log = client.ReadLog();
        int64_t first = 0;
        for (const standin::LogEntry& entry : log) {
            if (entry.code == IOCTL_ALLOW_PROCESS || entry.code == IOCTL_DENY_PROCESS) {
                first = StampToTicks(entry.time100ns);
                break;
            }
        }
        if (!first)
            Fail("no verdicts logged", 0);
        timing.total = TicksToMs(LastCountArrival(log) - okAt);
        timing.toFirstVerdict = TicksToMs(first - okAt);
    }
    Deinit();
    return timing;
}

bool Send(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes = nullptr)
{
    DWORD local = 0;
    return ::DeviceIoControl(device, code, in, inSize, out, outSize, bytes ? bytes : &local, nullptr) != FALSE;
}

// The same requests sent by hand: one verdict each, batch done, count; timed
// from the first verdict's sending to the count's arrival at the driver.
double RunBareBatch(standin::Client& client, const std::vector<_PROCESS_INFO>& records)
{
    HANDLE opened = ::CreateFileW(KORVEL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        Fail("cannot open the gate device");
    handles::UniqueKernelHandle device(opened);
    client.Queue(records);
    uint32_t count = 0;
    if (!Send(device.get(), IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count)))
        Fail("count");
    std::vector<_PROCESS_INFO> fetched(count);
    DWORD got = 0;
    if (!Send(device.get(), IOCTL_GET_GRAY_LIST, nullptr, 0, fetched.data(), count * sizeof(_PROCESS_INFO), &got))
        Fail("fetch");
    client.ClearLog();
    const int64_t start = Ticks();
    for (DWORD i = 0; i < got / sizeof(_PROCESS_INFO); ++i) {
        uint32_t pid = fetched[i].ProcessId;
        Send(device.get(), i % 3 ? IOCTL_ALLOW_PROCESS : IOCTL_DENY_PROCESS, &pid, sizeof(pid), nullptr, 0);
    }
    Send(device.get(), IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0);
    Send(device.get(), IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count));
    const double spent = TicksToMs(LastCountArrival(client.ReadLog()) - start);
    Send(device.get(), IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0);
    return spent;
}

// How many processes of this system run the image `name`.
int RunningCount(const wchar_t* name)
{
    handles::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        Fail("CreateToolhelp32Snapshot");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        count += ::lstrcmpiW(entry.szExeFile, name) == 0;
    return count;
}

// A prefix that has only just booted can still be starting its service
// manager (OpenSCManagerW then fails with 1722, RPC_S_SERVER_UNAVAILABLE), or
// run two, which answer the same calls in turn and differently. Waits until
// the boot is over and one service manager answers, several looks in a row.
void WaitForSettledServiceManager()
{
    constexpr DWORD kSettleLimitMs = 60000;
    constexpr int kSteadyLooks = 5;
    const DWORD start = ::GetTickCount();
    int steady = 0, managers = 0, booting = 0;
    DWORD lastError = 0;
    while (steady < kSteadyLooks) {
        if (::GetTickCount() - start > kSettleLimitMs) {
            std::fprintf(stderr,
                         "greylist_bench: the prefix did not settle within %lu s: %d service managers, %d boots "
                         "running, OpenSCManagerW's last error %lu\n",
                         static_cast<unsigned long>(kSettleLimitMs / 1000), managers, booting,
                         static_cast<unsigned long>(lastError));
            std::exit(2);
        }
        managers = RunningCount(L"services.exe");
        booting = RunningCount(L"wineboot.exe");
        handles::UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        lastError = scm ? 0 : ::GetLastError();
        steady = scm && managers == 1 && booting == 0 ? steady + 1 : 0;
        ::Sleep(100);
    }
}

constexpr double kOkToDoneTarget = 1.5;

// True when every size is within its target.
bool MeasureOkToDone()
{
    WaitForSettledServiceManager();
    std::unique_ptr<test_support::LoadedStandIn> standIn;
    try {
        standIn.reset(new test_support::LoadedStandIn(kBenchService));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "greylist_bench: %s\n", e.what());
        std::exit(2);
    }
    standin::Client client;
    client.Reset();

    // The console's main window: the prompt's owner, on this thread.
    handles::UniqueWindow window(::CreateWindowExW(0, L"STATIC", L"greylist_bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                                                   0, 200, 100, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                                   nullptr));
    test_support::AttachedWnd main;
    main.Attach(window.get());
    theApp.m_pMainWnd = &main;

    std::printf("\nb) OK to batch done: OK posted to the prompt to the arrival at the driver of the count it answers\n"
                "   with 0, against the same requests sent bare (one verdict each, batch done, count) from the\n"
                "   first verdict sent to that count's arrival. The sides take turns at going first. Medians;\n"
                "   paired: the median of the ratios of the batches run side by side, which is what is judged.\n");
    std::printf("rows   reps   console (ms)  to 1st verdict (ms)   bare (ms)  paired   target\n");
    const struct {
        int rows;
        int repeats;
    } sizes[] = {{500, 5}, {3000, 3}};
    bool met = true;
    for (const auto& size : sizes) {
        const std::vector<_PROCESS_INFO> records = MakeRecords(size.rows);
        std::vector<double> console, first, bare, ratios;
        for (int i = 0; i < size.repeats; ++i) {
            CloseTiming timing{};
            double alone = 0;
            if (bench::FirstSideFirst(i)) {
                timing = RunConsoleBatch(client, records);
                alone = RunBareBatch(client, records);
            } else {
                alone = RunBareBatch(client, records);
                timing = RunConsoleBatch(client, records);
            }
            console.push_back(timing.total);
            first.push_back(timing.toFirstVerdict);
            bare.push_back(alone);
            ratios.push_back(timing.total / alone);
        }
        const double ratio = Median(ratios);
        std::printf("%-6d %4d %14.1f %20.1f %11.1f %7.3f   <= %.3f %s\n", size.rows, size.repeats, Median(console),
                    Median(first), Median(bare), ratio, kOkToDoneTarget, ratio <= kOkToDoneTarget ? "met" : "NOT met");
        met = met && ratio <= kOkToDoneTarget;
    }
    theApp.m_pMainWnd = nullptr;
    main.Detach();
    std::printf("b) paired ratio, console over bare, <= %.3f at every size: %s\n", kOkToDoneTarget,
                met ? "met" : "NOT met");
    return met;
}

constexpr double kOpenTarget = 1.05;

// True when the framework is within its target of the bare dialog.
bool MeasureOpening()
{
    // Warm up: first use loads comctl32's classes, fonts and theme.
    RunFramework(MakeRows(10));
    RunBare(MakeRows(10));

    std::printf("a) Opening the prompt, framework against bare Win32 doing the same work\n");
    std::printf("rows  reps  framework open  bare open  paired  95%% of paired   framework total  bare total  paired  "
                "95%% of paired\n");
    // Judged by the paired ratios, which runs side by side make immune to the
    // machine's drift between sizes. A pair's ratio scatters by some 10 % on
    // a quiet machine and far more on a loaded one, and its median by about
    // 1.25 times that over the root of the count: 7 pairs left it within 5 %,
    // and the verdict at 1.05 flipped from run to run. So each size takes at
    // least 61 pairs, and 20 more at a time, up to 401, while the median's
    // 95 % range still holds the target. A pair costs 30 to 200 ms.
    constexpr int kFirstPairs = 61;
    constexpr int kMorePairs = 20;
    constexpr int kMostPairs = 401;
    auto decided = [](const std::vector<double>& ratios) {
        const bench::Range range = MedianRange(ratios);
        return range.high <= kOpenTarget || range.low > kOpenTarget;
    };
    const int sizes[] = {1, 100, 500, 1000, 3000, 5000};
    bool undecided = false;
    double worst = 0;
    int worstRows = 0;
    bench::Range worstRange{};
    for (const int size : sizes) {
        const std::vector<Row> rows = MakeRows(size);
        std::vector<double> fwOpen, fwTotal, bareOpen, bareTotal, openRatios, totalRatios;
        for (int i = 0; i < kFirstPairs || (i < kMostPairs && (i - kFirstPairs) % kMorePairs != 0) ||
                        (i < kMostPairs && !(decided(openRatios) && decided(totalRatios)));
             ++i) {
            Timing fw{}, bare{};
            if (bench::FirstSideFirst(i)) {
                fw = RunFramework(rows);
                bare = RunBare(rows);
            } else {
                bare = RunBare(rows);
                fw = RunFramework(rows);
            }
            fwOpen.push_back(fw.open);
            fwTotal.push_back(fw.total);
            bareOpen.push_back(bare.open);
            bareTotal.push_back(bare.total);
            openRatios.push_back(fw.open / bare.open);
            totalRatios.push_back(fw.total / bare.total);
        }
        const double openPaired = Median(openRatios), totalPaired = Median(totalRatios);
        const bench::Range openRange = MedianRange(openRatios), totalRange = MedianRange(totalRatios);
        std::printf("%-5d %4d %11.2f ms %8.2f ms  %6.3f  %6.3f-%.3f   %12.2f ms %8.2f ms  %6.3f  %6.3f-%.3f\n", size,
                    static_cast<int>(openRatios.size()), Median(fwOpen), Median(bareOpen), openPaired, openRange.low,
                    openRange.high, Median(fwTotal), Median(bareTotal), totalPaired, totalRange.low, totalRange.high);
        const struct {
            double paired;
            bench::Range range;
        } figures[] = {{openPaired, openRange}, {totalPaired, totalRange}};
        undecided = undecided || !decided(openRatios) || !decided(totalRatios);
        for (const auto& figure : figures) {
            if (figure.paired > worst) {
                worst = figure.paired;
                worstRows = size;
                worstRange = figure.range;
            }
        }
    }
    std::printf("(times: medians; paired: the median of the ratios, framework over bare, of runs side by side,\n"
                " which is what is judged; 95%% of paired: where that median lies with 95 %% confidence; the sides\n"
                " take turns at going first; target paired ratio <= %.3f at every size. Both do the same work:\n"
                " repaint held and room made at once, texts fitted, info tips, styles, icon, timers, a place on\n"
                " top and in the middle)\n",
                kOpenTarget);
    const bool met = worst <= kOpenTarget;
    std::printf("a) paired ratio <= %.3f at every size, open and total: %s (worst %.3f, 95%% within %.3f-%.3f, %d "
                "rows)\n",
                kOpenTarget, met ? "met" : "NOT met", worst, worstRange.low, worstRange.high, worstRows);
    if (undecided)
        std::printf("   (after %d pairs a range still holds %.3f: too noisy a machine for this verdict to be sure)\n",
                    kMostPairs, kOpenTarget);
    std::printf("\n");
    return met;
}

}  // namespace

// No argument: both parts; "open" or "close": only that one.
int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);

    bool met = true;
    if (only != "close")
        met = MeasureOpening();
    if (only != "open")
        met = MeasureOkToDone() && met;
    // As the other benchmarks: 3 when a target is not met.
    return met ? 0 : 3;
}
