// How long the grey-list dialog takes to open with 1 to 5000 rows, against a
// bare Win32 dialog on the same template that fills its list view with the
// same list-view calls. Opening: from DoModal (or CreateDialogParamW) to the
// end of the dialog's initialisation; total: until the window is destroyed.
#include "greylist.h"

#include <unique_any.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

class GreyListBenchApp : public CWinAppEx {};
GreyListBenchApp theApp;

double NowMs()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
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
        rows.push_back({static_cast<DWORD>(1000 + 4 * i), L"C:\\Program Files\\Vendor\\bin\\tool" + std::to_wstring(i) + L".exe",
                        i % 3 == 0});
    return rows;
}

struct Timing {
    double open;
    double total;
};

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
    TimedForm form(records, nullptr);
    const double start = NowMs();
    form.DoModal();
    const double end = NowMs();
    return {form.initialisedAt - start, end - start};
}

// The same work written directly against Win32.
struct BareContext {
    const std::vector<Row>* rows;
    double initialisedAt;
};

INT_PTR CALLBACK BareProc(HWND hDlg, UINT message, WPARAM, LPARAM lParam)
{
    if (message != WM_INITDIALOG)
        return FALSE;
    BareContext* context = reinterpret_cast<BareContext*>(lParam);
    HWND list = ::GetDlgItem(hDlg, IDC_PROCESS_LIST);
    ::SetDlgItemTextW(hDlg, IDC_SECONDS_LEFT, L"180");
    ::SetTimer(hDlg, CCallBackListForm::kCountdownTimerId, CCallBackListForm::kCountdownPeriodMs, nullptr);

    RECT client{};
    ::GetClientRect(list, &client);
    const int unit = (client.right - client.left) / 10;
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES);
    const struct {
        const wchar_t* title;
        int width;
    } columns[3] = {{L"Deny", unit}, {L"PID", unit}, {L"Image name", 5 * unit}};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
        column.fmt = LVCFMT_LEFT;
        column.cx = columns[i].width;
        column.pszText = const_cast<LPWSTR>(columns[i].title);
        ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }

    int index = 0;
    for (const Row& row : *context->rows) {
        wchar_t pid[16];
        _snwprintf(pid, 16, L"%u", static_cast<unsigned int>(row.pid));
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_COLUMNS;
        item.iItem = index;
        item.pszText = const_cast<LPWSTR>(L"");
        ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));

        LVITEMW text{};
        text.iSubItem = 1;
        text.pszText = pid;
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text));
        text.iSubItem = 2;
        text.pszText = const_cast<LPWSTR>(row.path.c_str());
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text));

        LVITEMW state{};
        state.stateMask = LVIS_STATEIMAGEMASK;
        state.state = INDEXTOSTATEIMAGEMASK(row.deny ? 2 : 1);
        ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&state));
        ++index;
    }
    context->initialisedAt = NowMs();
    return TRUE;
}

Timing RunBare(const std::vector<Row>& rows)
{
    BareContext context{&rows, 0};
    const double start = NowMs();
    handles::UniqueWindow dialog(::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_GREYLIST), nullptr,
                                                  &BareProc, reinterpret_cast<LPARAM>(&context)));
    dialog.reset();
    const double end = NowMs();
    return {context.initialisedAt - start, end - start};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main()
{
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);

    // Warm up: first use loads comctl32's classes, fonts and theme.
    RunFramework(MakeRows(10));
    RunBare(MakeRows(10));

    std::printf("rows   framework open  bare open  ratio   framework total  bare total  ratio\n");
    const struct {
        int rows;
        int repeats;
    } sizes[] = {{1, 21}, {100, 15}, {1000, 7}, {5000, 5}};
    for (const auto& size : sizes) {
        const std::vector<Row> rows = MakeRows(size.rows);
        std::vector<double> fwOpen, fwTotal, bareOpen, bareTotal;
        for (int i = 0; i < size.repeats; ++i) {
            const Timing fw = RunFramework(rows);
            const Timing bare = RunBare(rows);
            fwOpen.push_back(fw.open);
            fwTotal.push_back(fw.total);
            bareOpen.push_back(bare.open);
            bareTotal.push_back(bare.total);
        }
        const double fo = Median(fwOpen), bo = Median(bareOpen), ft = Median(fwTotal), bt = Median(bareTotal);
        std::printf("%-6d %11.2f ms %8.2f ms  %5.2f   %12.2f ms %8.2f ms  %5.2f\n", size.rows, fo, bo, fo / bo, ft, bt,
                    ft / bt);
    }
    std::printf("(medians; target ratio <= 1.2)\n");
    return 0;
}
