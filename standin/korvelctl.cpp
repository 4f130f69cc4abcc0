// korvelctl: loads the stand-in gate driver and drives its control device by
// hand, so a person can hold processes for the console and watch what the
// library sends.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

#include "client.h"
#include "control_codes.h"

namespace {

constexpr wchar_t kDefaultService[] = L"KorvelStandIn";
constexpr uint32_t kDefaultWaitMs = 5000;

using Args = std::vector<std::wstring>;

struct UsageError {
    std::string message;
};

struct GateCode {
    const wchar_t* name;
    uint32_t code;
};

constexpr GateCode kGateCodes[] = {
    {L"register", IOCTL_REGISTER_EVENT}, {L"count", IOCTL_GET_DISPATCH_COUNT},
    {L"fetch", IOCTL_GET_GRAY_LIST},     {L"done", IOCTL_DISPATCH_DONE},
    {L"allow", IOCTL_ALLOW_PROCESS},     {L"deny", IOCTL_DENY_PROCESS},
    {L"stop", IOCTL_STOP_MONITORING},
};

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

uint32_t ParseNumber(const std::wstring& text)
{
    wchar_t* end = nullptr;
    errno = 0;
    const unsigned long value = std::wcstoul(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || text[0] == L'-')
        throw UsageError{"not a number: " + Narrow(text)};
    return static_cast<uint32_t>(value);
}

uint32_t ParseCode(const std::wstring& text)
{
    for (const GateCode& c : kGateCodes)
        if (text == c.name)
            return c.code;
    return ParseNumber(text);
}

std::string CodeName(uint32_t code)
{
    for (const GateCode& c : kGateCodes)
        if (c.code == code)
            return Narrow(c.name);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(code));
    return text;
}

std::wstring ServiceName(const Args& args) { return args.empty() ? kDefaultService : args[0]; }

void PrintLog(const std::vector<standin::LogEntry>& log, uint32_t dropped)
{
    std::printf("%8s %-10s %10s %8s %8s %8s %10s %8s\n", "seq", "request", "input", "in", "out", "returned",
                "status", "pid");
    for (const standin::LogEntry& e : log)
        std::printf("%8u %-10s 0x%08X %8u %8u %8u 0x%08X %8u\n", static_cast<unsigned>(e.sequence),
                    CodeName(e.code).c_str(), static_cast<unsigned>(e.input), static_cast<unsigned>(e.inputSize),
                    static_cast<unsigned>(e.outputSize), static_cast<unsigned>(e.bytesReturned),
                    static_cast<unsigned>(e.status), static_cast<unsigned>(e.clientPid));
    if (dropped)
        std::printf("%u requests not logged: the log was full\n", static_cast<unsigned>(dropped));
}

void Install(const Args& args)
{
    const std::wstring sys = args.size() > 1 ? args[1] : standin::DriverPathBesideProgram();
    standin::InstallService(ServiceName(args), sys);
    std::printf("installed %s from %s\n", Narrow(ServiceName(args)).c_str(), Narrow(sys).c_str());
}

void Start(const Args& args) { standin::StartService(ServiceName(args)); }
void Stop(const Args& args) { standin::StopService(ServiceName(args)); }
void Remove(const Args& args) { standin::RemoveService(ServiceName(args)); }

void Queue(const Args& args)
{
    if (args.size() % 2)
        throw UsageError{"queue takes PID PATH pairs"};
    std::vector<_PROCESS_INFO> records;
    for (size_t i = 0; i < args.size(); i += 2)
        records.push_back(standin::MakeRecord(ParseNumber(args[i]), args[i + 1]));
    standin::Client().Queue(records);
}

void Signal(const Args&) { standin::Client().Queue(std::vector<_PROCESS_INFO>{}); }

void State(const Args&)
{
    const standin::State s = standin::Client().GetState();
    std::printf("queued %u\nevent %s\nsignalled %s\nopen gate handles %u\nstop requests %u\n",
                static_cast<unsigned>(s.queued), s.eventRegistered ? "registered" : "none",
                s.eventSignalled ? "yes" : "no", static_cast<unsigned>(s.openHandles),
                static_cast<unsigned>(s.stopCount));
}

void Log(const Args&)
{
    uint32_t dropped = 0;
    const std::vector<standin::LogEntry> log = standin::Client().ReadLog(&dropped);
    PrintLog(log, dropped);
}

void ClearLog(const Args&) { standin::Client().ClearLog(); }
void Reset(const Args&) { standin::Client().Reset(); }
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

void Wait(const Args& args)
{
    const uint32_t code = ParseCode(args[0]);
    const uint32_t timeout = args.size() > 1 ? ParseNumber(args[1]) : kDefaultWaitMs;
    PrintLog(standin::Client().WaitFor(code, timeout), 0);
}

struct Command {
    const wchar_t* name;
    size_t leastArgs;
    size_t mostArgs;
    void (*run)(const Args&);
    const char* synopsis;
    const char* help;
};

constexpr size_t kAny = static_cast<size_t>(-1);

const Command kCommands[] = {
    {L"install", 0, 2, Install, "install [NAME [SYS]]",
     "register the stand-in as a demand-start kernel-driver service\n"
     "(default KorvelStandIn, from i386\\korvel.sys beside this program)"},
    {L"start", 0, 1, Start, "start [NAME]", "start the service and wait until it runs"},
    {L"stop", 0, 1, Stop, "stop [NAME]", "stop the service and wait until it has stopped"},
    {L"remove", 0, 1, Remove, "remove [NAME]", "stop the service if needed and delete it"},
    {L"queue", 2, kAny, Queue, "queue PID PATH [PID PATH...]", "hold processes and signal the registered event"},
    {L"signal", 0, 0, Signal, "signal", "signal the registered event with nothing held"},
    {L"state", 0, 0, State, "state", "queue length, event, open gate handles, stop requests"},
    {L"log", 0, 0, Log, "log", "the gate requests received, oldest first"},
    {L"clear-log", 0, 0, ClearLog, "clear-log", "empty the log; sequence numbers go on"},
    {L"reset", 0, 0, Reset, "reset", "empty queue and log, clear faults, forget the event"},
    {L"refuse", 2, 2, Refuse, "refuse CODE COUNT", "fail the next COUNT requests of CODE (0 clears)"},
    {L"surplus", 2, 3, Surplus, "surplus EXTRA PARTIAL [TIMES]",
     "the next TIMES count answers (default 1) are EXTRA records too many,\n"
     "and the fetch after each returns PARTIAL bytes after the whole records"},
    {L"wait", 1, 2, Wait, "wait CODE [TIMEOUT_MS]", "wait until a request of CODE is logged, then print the log"},
};

void PrintUsage(FILE* out)
{
    std::fputs("usage: korvelctl COMMAND [ARGS]\n", out);
    for (const Command& c : kCommands) {
        std::fprintf(out, "  %s\n", c.synopsis);
        for (const char* line = c.help; *line;) {
            const char* end = std::strchr(line, '\n');
            const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
            std::fprintf(out, "      %.*s\n", static_cast<int>(length), line);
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
        PrintUsage(stdout);
        return 0;
    }
    const Args args(words.begin() + 1, words.end());
    for (const Command& c : kCommands) {
        if (words[0] != c.name)
            continue;
        if (args.size() < c.leastArgs || args.size() > c.mostArgs)
            throw UsageError{"wrong number of arguments for " + Narrow(words[0])};
        c.run(args);
        return 0;
    }
    throw UsageError{"unknown command " + Narrow(words[0])};
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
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
