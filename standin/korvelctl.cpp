// korvelctl: loads the stand-in gate driver and drives its control device by
// hand, so a person can hold processes for the console and watch what the
// library sends.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client.h"
#include "driver_source.h"
#include "fail.h"
#include "narrow.h"
#include "text_out.h"
#include "gate_protocol.h"
#include "held_process.h"
#include "system_paths.h"

namespace {

// Used when NAME is left out, both as the service name and as the driver's file name in the system
// folder.
constexpr wchar_t kDefaultService[] = L"KorvelStandIn";
constexpr uint32_t kDefaultWaitMs = 5000;
// Longer than the console's 180-second countdown.
constexpr uint64_t kDefaultHoldSeconds = 240;
// A verdict is noticed at most about this long after it completes, plus the time one log read
// takes.
constexpr DWORD kHoldPollMs = 100;
// Room a batch needs in the log besides its verdicts: count, fetch, done, count.
constexpr size_t kLogHeadroom = 64;
// Exit code of hold when a process got no verdict in time.
constexpr int kNoVerdictExit = 3;
// A pended request's status in the log until it completes.
constexpr int32_t kStatusPending = 0x103;

using Args = std::vector<std::wstring>;
using standin::Narrow;

// Not derived from std::exception, so wmain needs a separate catch for it and can answer bad usage
// with the help text and exit code 2 instead of 1.
struct UsageError {
    std::string message;
};

struct GateCode {
    const wchar_t* name;
    uint32_t code;
};

#define GATE_CODE_OF(code, word, leastIn, leastOut) {L"" word, code},
constexpr GateCode kGateCodes[] = {KORVEL_GATE_REQUESTS(GATE_CODE_OF)};
#undef GATE_CODE_OF


// Base 0 lets the prefix choose the radix: "16" is 16, "0x10" is 16 and "010" is 8. The whole text
// must be used up, so "12ab" is refused.
uint32_t ParseNumber(const std::wstring& text)
{
    wchar_t* end = nullptr;
    // wcstoul sets errno on overflow but never clears it, so a stale value from an earlier call
    // would look like a failure.
    errno = 0;
    const unsigned long value = std::wcstoul(text.c_str(), &end, 0);
    // Empty text needs its own test because the end pointer then rests on the terminator, just as
    // after a good parse. The minus test is needed because wcstoul accepts a sign and negates:
    // "-1" would come back as 4294967295.
    if (text.empty() || *end || errno || text[0] == L'-')
        throw UsageError{"not a number: " + Narrow(text)};
    // unsigned long has 32 bits on Windows, so the cast loses nothing; a larger number has already
    // been refused through errno.
    return static_cast<uint32_t>(value);
}

// Names are matched first and with exact case; anything else must parse as a number, so a code
// outside the table can be given too.
uint32_t ParseCode(const std::wstring& text)
{
    for (const GateCode& c : kGateCodes)
        if (text == c.name)
            return c.code;
    return ParseNumber(text);
}

// The reverse of ParseCode for the log's request column. A code outside the table is printed in
// hex, a form that ParseCode accepts again.
std::string CodeName(uint32_t code)
{
    for (const GateCode& c : kGateCodes)
        if (c.code == code)
            return Narrow(c.name);
    // The longest result is "0x" plus eight digits and the terminator, 11 characters.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(code));
    return text;
}

std::wstring ServiceName(const Args& args)
{
    return args.empty() ? kDefaultService : args[0];
}

// The widths in the heading and in the rows must agree: "0x" with eight digits fills the 10
// columns of input and status. Status is cast to unsigned so that a failure shows as its usual hex
// code, such as 0xC0000001.
void PrintLog(const std::vector<standin::LogEntry>& log, uint32_t dropped)
{
    std::printf("%8s %-10s %10s %8s %8s %8s %10s %8s %s\n", "seq", "request", "input", "in", "out", "returned",
                "status", "pid", "pended");
    for (const standin::LogEntry& e : log)
        std::printf("%8u %-10s 0x%08X %8u %8u %8u 0x%08X %8u %s\n", static_cast<unsigned>(e.sequence),
                    CodeName(e.code).c_str(), static_cast<unsigned>(e.input), static_cast<unsigned>(e.inputSize),
                    static_cast<unsigned>(e.outputSize), static_cast<unsigned>(e.bytesReturned),
                    static_cast<unsigned>(e.status), static_cast<unsigned>(e.clientPid), e.pended ? "yes" : "");
    if (dropped)
        std::printf("%u requests not logged: the log was full\n", static_cast<unsigned>(dropped));
}

// Where install puts the driver, as the library does with its own: the
// service then loads a file that only administrators can change.
std::wstring InstalledPathOf(const std::wstring& serviceName)
{
    // A service name has no separators, and this one names a file in that folder.
    if (serviceName.empty() || serviceName.find_first_of(L"\\/:") != std::wstring::npos)
        throw UsageError{"not a service name: " + Narrow(serviceName)};
    return InstalledDriverPath(serviceName);
}

void Install(const Args& args)
{
    const std::wstring name = ServiceName(args);
    const std::wstring sys = args.size() > 1 ? args[1] : standin::DriverPathBesideProgram();
    const std::wstring installed = InstalledPathOf(name);
    // A loaded driver's file cannot be replaced: the old entry goes first.
    standin::RemoveService(name);
    try {
        CopyDriverFile(sys, InstalledDriverFile(name));
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot install from " + Narrow(sys) + ": " + e.what());
    }
    standin::InstallService(name, installed);
    std::printf("installed %s from ", Narrow(name).c_str());
    standin::WriteText(stdout, sys);
    std::printf(" as ");
    standin::WriteText(stdout, installed);
    std::printf("\n");
}

// Only the checked copy of install, over the driver file of an entry that is
// there: an upgrade refreshes the kernel's copy of the stand-in this way,
// with the service stopped, and nothing else changes.
void CopyDriver(const Args& args)
{
    const std::wstring& name = args[0];
    const std::wstring sys = args.size() > 1 ? args[1] : standin::DriverPathBesideProgram();
    const std::wstring installed = InstalledPathOf(name);
    try {
        CopyDriverFile(sys, InstalledDriverFile(name));
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot copy from " + Narrow(sys) + ": " + e.what());
    }
    std::printf("copied ");
    standin::WriteText(stdout, sys);
    std::printf(" to ");
    standin::WriteText(stdout, installed);
    std::printf("\n");
}

void Start(const Args& args)
{
    standin::StartService(ServiceName(args));
}
void Stop(const Args& args)
{
    standin::StopService(ServiceName(args));
}

// The driver file goes with the entry when install put it there; a file the
// entry does not name is left alone.
void Remove(const Args& args)
{
    const std::wstring name = ServiceName(args);
    const std::wstring installed = InstalledPathOf(name);
    const bool copied = standin::ServiceExists(name) &&
                        lstrcmpiW(standin::QueryServiceConfig(name).binaryPath.c_str(), installed.c_str()) == 0;
    standin::RemoveService(name);
    const std::wstring file = InstalledDriverFile(name);
    if (copied && !DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        standin::Fail("DeleteFileW " + Narrow(file));
}

void Queue(const Args& args)
{
    // Run has already made sure of at least two arguments, so an even count means one or more
    // whole pairs.
    if (args.size() % 2)
        throw UsageError{"queue takes PID PATH pairs"};
    std::vector<_PROCESS_INFO> records;
    for (size_t i = 0; i < args.size(); i += 2)
        records.push_back(standin::MakeRecord(ParseNumber(args[i]), args[i + 1]));
    // All pairs go in one call, and only after each has parsed, so a bad PID late in the list
    // queues nothing.
    standin::Client().Queue(records);
}

void Signal(const Args&)
{
    standin::Client().Queue(std::vector<_PROCESS_INFO>{});
}

void State(const Args&)
{
    const standin::State s = standin::Client().GetState();
    std::printf("queued %u\nevent %s\nsignalled %s\nopen gate handles %u\nstop requests %u\npended %u\n"
                "pool type %u\nhost process %u\n",
                static_cast<unsigned>(s.queued), s.eventRegistered ? "registered" : "none",
                s.eventSignalled ? "yes" : "no", static_cast<unsigned>(s.openHandles),
                static_cast<unsigned>(s.stopCount), static_cast<unsigned>(s.pended), static_cast<unsigned>(s.poolType),
                static_cast<unsigned>(s.hostProcessId));
}

void Log(const Args&)
{
    uint32_t dropped = 0;
    const std::vector<standin::LogEntry> log = standin::Client().ReadLog(&dropped);
    PrintLog(log, dropped);
}

void ClearLog(const Args&)
{
    standin::Client().ClearLog();
}
void Reset(const Args&)
{
    standin::Client().Reset();
}
// Arguments are parsed before the device is opened, so bad usage is told as such.
void Refuse(const Args& args)
{
    const uint32_t code = ParseCode(args[0]);
    const uint32_t count = ParseNumber(args[1]);
    standin::Client().Refuse(code, count);
}

void Surplus(const Args& args)
{
    const uint32_t extra = ParseNumber(args[0]);
    const uint32_t partial = ParseNumber(args[1]);
    const uint32_t times = args.size() > 2 ? ParseNumber(args[2]) : 1;
    standin::Client().Surplus(extra, partial, times);
}

void Pend(const Args& args)
{
    const uint32_t code = ParseCode(args[0]);
    // The words "every" and "hold" are tested before ParseNumber, which would refuse them as bad
    // numbers.
    const uint32_t count = args[1] == L"every" ? standin::Client::kPendEvery : ParseNumber(args[1]);
    const uint32_t delay = args[2] == L"hold" ? standin::Client::kHold : ParseNumber(args[2]);
    standin::Client().Pend(code, count, delay);
}

void Release(const Args& args)
{
    // Code 0 stands for requests of any code, and the largest 32-bit number for no limit on how
    // many are completed.
    const uint32_t code = args.empty() || args[0] == L"any" ? 0 : ParseCode(args[0]);
    const uint32_t max = args.size() > 1 ? ParseNumber(args[1]) : 0xFFFFFFFFu;
    std::printf("released %u\n", static_cast<unsigned>(standin::Client().Release(code, max)));
}

void Wait(const Args& args)
{
    const uint32_t code = ParseCode(args[0]);
    const uint32_t timeout = args.size() > 1 ? ParseNumber(args[1]) : kDefaultWaitMs;
    // WaitFor hands back no count of dropped entries, so 0 is passed and the line about a full log
    // is left out.
    PrintLog(standin::Client().WaitFor(code, timeout), 0);
}

// What hold was asked to do: how long to wait, and one word list per program with the program
// itself first.
struct HoldPlan {
    uint64_t timeoutMs;
    std::vector<Args> programs;
};

HoldPlan ParseHold(const Args& args)
{
    HoldPlan plan{kDefaultHoldSeconds * 1000, {}};
    size_t i = 0;
    // Recognised only as the first argument; further on, the same word belongs to the program
    // being started.
    if (i < args.size() && args[i] == L"--timeout") {
        if (i + 1 >= args.size())
            throw UsageError{"--timeout takes a number of seconds"};
        // Multiplied in 64 bits, because the seconds may be any 32-bit number and 5000000 s is
        // already 5000000000 ms, more than 32 bits hold.
        plan.timeoutMs = ParseNumber(args[i + 1]) * uint64_t{1000};
        i += 2;
    }
    // One list is open from the start and each "--" opens another: "a x -- b" gives {a, x} and
    // {b}. A leading, trailing or doubled "--" leaves an empty list, which the check below
    // refuses. A program therefore cannot be given "--" as an argument.
    plan.programs.emplace_back();
    for (; i < args.size(); ++i) {
        if (args[i] == L"--")
            plan.programs.emplace_back();
        else
            plan.programs.back().push_back(args[i]);
    }
    for (const Args& program : plan.programs)
        if (program.empty())
            throw UsageError{"hold takes a program, and one after each --"};
    return plan;
}

// None means that no verdict has been seen yet, and after the wait that none came.
enum class Verdict { None, Allow, Deny };

// Atomic because Windows runs the console handler on a thread of its own while Hold polls.
std::atomic<bool> g_interrupted{false};

// Ctrl+C ends the wait early; the held processes are then terminated, not left suspended.
BOOL WINAPI OnConsoleBreak(DWORD)
{
    g_interrupted = true;
    // Tells Windows that Ctrl+C has been dealt with; otherwise the default handler would end the
    // tool before Hold could print its outcomes.
    return TRUE;
}

// Reads the verdicts logged after sequence `seen` into `verdicts`. Only the
// registered client's count, and only once they have completed with success;
// the first for a pid counts. One still pending is read again, by its
// sequence number in `pending`, until it has completed. Returns how many
// verdicts are still missing.
size_t TakeVerdicts(const std::vector<standin::LogEntry>& log, uint32_t& seen, std::vector<uint32_t>& pending,
                    const std::vector<std::unique_ptr<standin::HeldProcess>>& held, std::vector<Verdict>& verdicts)
{
    // With `seen` 10, let entry 11 be a pending allow and entry 12 a completed deny. This call
    // raises `seen` to 12, keeps 11 in `pending` and records the deny. In a later log 11 is below
    // `seen` but is read again because it was waited for, and its allow counts once its status is
    // 0.
    std::vector<uint32_t> stillPending;
    for (const standin::LogEntry& e : log) {
        const bool waited = std::find(pending.begin(), pending.end(), e.sequence) != pending.end();
        if (e.sequence <= seen && !waited)
            continue;
        // Raised for every new entry, verdict or not, so that none is looked at twice unless it is
        // pending.
        if (e.sequence > seen)
            seen = e.sequence;
        const bool verdict = e.code == IOCTL_ALLOW_PROCESS || e.code == IOCTL_DENY_PROCESS;
        // The driver copies a request's input into the log only when it is at least a pid long; a
        // shorter one names no process.
        if (!verdict || e.inputSize < sizeof(uint32_t))
            continue;
        if (e.pended && e.status == kStatusPending) {
            stillPending.push_back(e.sequence);
            continue;
        }
        // A refused or failed verdict is dropped for good, and the client has to send another one
        // for that pid to count.
        if (e.status != 0 || !e.fromRegistrant)
            continue;
        // The pids here are distinct, as Windows does not reuse a pid while a handle to its
        // process is open. A later, contrary verdict finds the slot filled and changes nothing.
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i]->Pid() == e.input && verdicts[i] == Verdict::None)
                verdicts[i] = e.code == IOCTL_ALLOW_PROCESS ? Verdict::Allow : Verdict::Deny;
    }
    // The list is rebuilt from this log on each call, so an entry leaves it as soon as it has
    // completed.
    pending.swap(stillPending);
    size_t missing = 0;
    for (Verdict v : verdicts)
        missing += v == Verdict::None;
    return missing;
}

int Hold(const Args& args)
{
    const HoldPlan plan = ParseHold(args);
    standin::Client client;  // no driver: nothing is started

    std::vector<std::unique_ptr<standin::HeldProcess>> held;
    std::vector<_PROCESS_INFO> records;
    for (const Args& words : plan.programs) {
        held.push_back(std::make_unique<standin::HeldProcess>(words));
        records.push_back(standin::MakeRecord(held.back()->Pid(), held.back()->ImagePath()));
    }

    // Only verdicts logged after the queue count: older entries may name a reused pid.
    std::vector<standin::LogEntry> log = client.ReadLog();
    if (log.size() + records.size() + kLogHeadroom > STANDIN_LOG_CAPACITY) {
        client.ClearLog();
        log.clear();
        std::fputs("korvelctl: the log was nearly full; cleared it\n", stderr);
    }
    uint32_t seen = log.empty() ? 0 : log.back().sequence;
    std::vector<uint32_t> pending;
    client.Queue(records);
    for (const auto& p : held) {
        std::fprintf(stderr, "korvelctl: holding %u ", static_cast<unsigned>(p->Pid()));
        standin::WriteText(stderr, p->ImagePath());
        std::fprintf(stderr, "\n");
    }

    SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
    std::vector<Verdict> verdicts(held.size(), Verdict::None);
    const ULONGLONG deadline = GetTickCount64() + plan.timeoutMs;
    for (;;) {
        log = client.ReadLog();
        if (TakeVerdicts(log, seen, pending, held, verdicts) == 0 || g_interrupted || GetTickCount64() >= deadline)
            break;
        // A full log would hide the verdicts still to come; all before are read.
        if (log.size() >= STANDIN_LOG_CAPACITY)
            client.ClearLog();
        Sleep(kHoldPollMs);
    }

    // The exit code of a terminated process tells a watcher why it ended.
    int result = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        standin::HeldProcess& p = *held[i];
        DWORD error = 0;
        const char* outcome = nullptr;
        switch (verdicts[i]) {
        case Verdict::Allow:
            error = p.Resume();
            outcome = error ? "allowed: resume failed" : "allowed: resumed";
            break;
        case Verdict::Deny:
            error = p.Terminate(ERROR_ACCESS_DENIED);
            outcome = error ? "denied: terminate failed" : "denied: terminated";
            break;
        case Verdict::None:
            error = p.Terminate(ERROR_TIMEOUT);
            outcome = error ? "no verdict: terminate failed" : "no verdict: terminated";
            if (result == 0)
                result = kNoVerdictExit;
            break;
        }
        std::printf("%u ", static_cast<unsigned>(p.Pid()));
        standin::WriteText(stdout, p.ImagePath());
        std::printf(" %s", outcome);
        if (error) {
            std::printf(" (error %u)", static_cast<unsigned>(error));
            result = 1;
        }
        std::printf("\n");
    }
    return result;
}

// The plain commands end with success unless they throw.
template <void (*Run)(const Args&)>
int Done(const Args& args)
{
    Run(args);
    return 0;
}

// One row of the command table. The argument counts leave out the command's own name, and `run`
// returns the tool's exit code: Done supplies 0 for the plain commands, while hold returns its
// own.
struct Command {
    const wchar_t* name;
    size_t leastArgs;
    size_t mostArgs;
    int (*run)(const Args&);
    const char* synopsis;
    const char* help;
};

// The largest size_t, so the test for too many arguments can never be true.
constexpr size_t kAny = static_cast<size_t>(-1);

const Command kCommands[] = {
    {L"install", 0, 2, Done<Install>, "install [NAME [SYS]]",
     "copy the stand-in (default i386\\korvel.sys beside this program, amd64\\korvel.sys\n"
     "on 64-bit Windows) into the system's driver folder as NAME.sys and register\n"
     "that as a demand-start kernel-driver service (default KorvelStandIn).\n"
     "Refuses a file that anyone but SYSTEM, Administrators and TrustedInstaller\n"
     "owns or could change, through the file or a folder above it, one on a\n"
     "network or removable drive, and a path with a junction, symbolic link or\n"
     "mount point in it"},
    {L"copy-driver", 1, 2, Done<CopyDriver>, "copy-driver NAME [SYS]",
     "only the copy of install, with its checks: SYS over the system's driver\n"
     "folder's NAME.sys. Makes, starts and stops nothing"},
    {L"start", 0, 1, Done<Start>, "start [NAME]", "start the service and wait until it runs"},
    {L"stop", 0, 1, Done<Stop>, "stop [NAME]", "stop the service and wait until it has stopped"},
    {L"remove", 0, 1, Done<Remove>, "remove [NAME]",
     "stop the service if needed, delete it and the driver file install copied"},
    {L"queue", 2, kAny, Done<Queue>, "queue PID PATH [PID PATH...]", "hold processes and signal the registered event"},
    {L"signal", 0, 0, Done<Signal>, "signal", "signal the registered event with nothing held"},
    {L"state", 0, 0, Done<State>, "state",
     "queue length, event, open gate handles, stop requests, pended, the driver's\n"
     "pool type and host process"},
    {L"log", 0, 0, Done<Log>, "log", "the gate requests received, oldest first"},
    {L"clear-log", 0, 0, Done<ClearLog>, "clear-log", "empty the log; sequence numbers go on"},
    {L"reset", 0, 0, Done<Reset>, "reset", "empty queue and log, clear faults, forget the event"},
    {L"refuse", 2, 2, Done<Refuse>, "refuse CODE COUNT", "fail the next COUNT requests of CODE (0 clears)"},
    {L"surplus", 2, 3, Done<Surplus>, "surplus EXTRA PARTIAL [TIMES]",
     "the next TIMES count answers (default 1) are EXTRA records too many,\n"
     "and the fetch after each returns PARTIAL bytes after the whole records"},
    {L"pend", 3, 3, Done<Pend>, "pend CODE COUNT|every DELAY_MS|hold",
     "answer the next COUNT requests of CODE (0 clears) with STATUS_PENDING and\n"
     "complete each after DELAY_MS, or with hold only when released or cancelled"},
    {L"release", 0, 2, Done<Release>, "release [CODE|any [MAX]]",
     "complete pended requests of CODE (default any) now, oldest first"},
    {L"wait", 1, 2, Done<Wait>, "wait CODE [TIMEOUT_MS]", "wait until a request of CODE is logged, then print the log"},
    {L"hold", 1, kAny, Hold, "hold [--timeout S] PROGRAM [ARGS] [-- PROGRAM [ARGS]]...",
     "start each PROGRAM suspended and queue its pid and image path; wait up to\n"
     "S seconds (default 240) for the registered client's completed allow or\n"
     "deny request with each pid, then resume the allowed and terminate the\n"
     "others. Prints PID PATH OUTCOME per process; exits with 3 when one got no\n"
     "verdict"},
};

void PrintUsage(FILE* out)
{
    std::fputs("usage: korvelctl COMMAND [ARGS]\n", out);
    for (const Command& c : kCommands) {
        std::fprintf(out, "  %s\n", c.synopsis);
        // Prints the help text line by line. For "ab\ncd" the first pass prints 2 characters and
        // moves on 3, past the break; the second finds no break, prints 2 and stops on the
        // terminator.
        for (const char* line = c.help; *line;) {
            const char* end = std::strchr(line, '\n');
            const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
            std::fprintf(out, "      %.*s\n", static_cast<int>(length), line);
            // The extra step is taken only when a break was found; after the last line it would
            // carry the pointer beyond the terminator.
            line += length + (end ? 1 : 0);
        }
    }
    std::fputs("CODE is register, count, fetch, done, allow, deny, stop or a number.\n", out);
}

int Run(const Args& words)
{
    if (words.empty())
        throw UsageError{"no command"};
    if (words[0] == L"help" || words[0] == L"-h" || words[0] == L"--help" || words[0] == L"/?") {
        // Help that was asked for goes to stdout with success, whereas after a usage error wmain
        // prints it to stderr and returns 2.
        PrintUsage(stdout);
        return 0;
    }
    const Args args(words.begin() + 1, words.end());
    for (const Command& c : kCommands) {
        if (words[0] != c.name)
            continue;
        // Checked here for every command, so the handlers may index their required arguments
        // directly.
        if (args.size() < c.leastArgs || args.size() > c.mostArgs)
            throw UsageError{"wrong number of arguments for " + Narrow(words[0])};
        return c.run(args);
    }
    throw UsageError{"unknown command " + Narrow(words[0])};
}

}  // namespace

// Exit codes: 0 for success, 1 for a failure, 2 for bad usage, and 3 from hold when a process got
// no verdict and nothing else failed.
int wmain(int argc, wchar_t** argv)
{
    // Catching here also makes sure the stack is unwound, so an exception thrown in Hold runs the
    // HeldProcess destructors.
    try {
        return Run(Args(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "korvelctl: %s\n", e.message.c_str());
        PrintUsage(stderr);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvelctl: %s\n", e.what());
        return 1;
    }
}
