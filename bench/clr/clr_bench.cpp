// The managed build's costs on Windows, under whatever .NET Framework 4
// runtime the machine has (Wine's mscoree on a Windows build of Mono here):
//
// - per frame: unpaced capture into a host callback that counts, through
//   the library's relay (init registered it) against the service's own
//   floor (the host's callback registered with the service directly);
// - per entry point call, against one call into managed code that does
//   nothing (the way in alone);
// - cold init: the first init() of a fresh process, which finds and starts
//   the runtime (each in a process of its own, started by this one).
//
// The variants alternate, round after round, in one run, and each figure is
// the median over the rounds, its ratio the median of the rounds' ratios:
// the machine is shared and drifts. No figure is asserted.
//
//   dunvarre-clr-bench [--quick]      all of it (--quick: a few short rounds)
//   dunvarre-clr-bench --cold         one cold init; prints its time
#include "median.h"
#include "support/managed_control.h"
#include "support/service_control.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

std::atomic<std::uint64_t> frames{0};

void DUNVARRE_CALL countFrame(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    frames.fetch_add(1, std::memory_order_relaxed);
}

// Nanoseconds per frame of unpaced capture over `window`, after a moment
// for the capture thread to get going.
double perFrame(std::chrono::milliseconds window)
{
    startCapture();
    std::this_thread::sleep_for(20ms);
    const std::uint64_t before = frames.load();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(window);
    const std::uint64_t after = frames.load();
    const double elapsed = nanosecondsSince(start);
    stopCapture();
    return after > before ? elapsed / static_cast<double>(after - before) : 0.0;
}

// Nanoseconds per call of `call`, over `calls` calls.
double perCall(const std::function<void()> &call, int calls)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i)
        call();
    return nanosecondsSince(start) / calls;
}

void frameCosts(int rounds, std::chrono::milliseconds window)
{
    const managed::ControlTable &control = managed::control();
    ServiceControl &service = serviceControl();
    service.reset();
    service.setFrameFormat(64, 48, 8); // a small frame: the service's painting aside
    service.setFrameRate(0);
    std::vector<double> relay, floor, ratio;
    for (int round = 0; round < rounds; ++round) {
        setFrameArrivedCallback(countFrame);
        if (init() != 1) {
            std::fprintf(stderr, "clr_bench: init returned 0\n");
            std::exit(1);
        }
        const double throughRelay = perFrame(window);
        managed::check(control.registerWithService(reinterpret_cast<std::intptr_t>(&countFrame)),
                       "registerWithService");
        const double direct = perFrame(window);
        relay.push_back(throughRelay);
        floor.push_back(direct);
        ratio.push_back(throughRelay / direct);
    }
    service.reset();
    std::printf("per frame, unpaced (%d rounds of %lld ms each):\n", rounds,
                static_cast<long long>(window.count()));
    std::printf("  through the relay    %8.1f ns\n", median(relay));
    std::printf("  service's own floor  %8.1f ns (the host's callback registered directly)\n",
                median(floor));
    std::printf("  relay / floor        %8.3f (median of the rounds' ratios)\n", median(ratio));
}

void entryPointCosts(int rounds, int calls)
{
    const managed::ControlTable &control = managed::control();
    serviceControl().reset();
    setFrameArrivedCallback(countFrame);
    init();
    struct Variant {
        const char *name;
        std::function<void()> call;
        int calls;
        std::vector<double> nanoseconds;
        std::vector<double> ratio;
    };
    std::vector<Variant> variants = {
        {"a managed call doing nothing", [&control] { control.nothing(); }, calls, {}, {}},
        {"init", [] { init(); }, calls, {}, {}},
        {"stopCapture (not capturing)", [] { stopCapture(); }, calls, {}, {}},
        {"shutdown (not capturing)", [] { shutdown(); }, calls, {}, {}},
        {"setFrameArrivedCallback", [] { setFrameArrivedCallback(countFrame); }, calls, {}, {}},
        // A capture thread started and ended each time.
        {"startCapture + stopCapture",
         [] {
             startCapture();
             stopCapture();
         },
         std::max(calls / 200, 5),
         {},
         {}},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Variant &variant : variants)
            variant.nanoseconds.push_back(perCall(variant.call, variant.calls));
        for (Variant &variant : variants)
            variant.ratio.push_back(variant.nanoseconds.back() / variants[0].nanoseconds.back());
    }
    serviceControl().reset();
    std::printf("per entry point call (%d rounds; ratio to a managed call doing nothing):\n",
                rounds);
    for (const Variant &variant : variants)
        std::printf("  %-30s %10.1f ns  %9.2f\n", variant.name, median(variant.nanoseconds),
                    median(variant.ratio));
}

// The first init() of this process, in milliseconds.
double coldInit()
{
    setFrameArrivedCallback(countFrame);
    const Clock::time_point start = Clock::now();
    const std::int32_t result = init();
    const double milliseconds = nanosecondsSince(start) / 1e6;
    if (result != 1) {
        std::fprintf(stderr, "clr_bench: init returned 0\n");
        std::exit(1);
    }
    return milliseconds;
}

// Cold inits, each in a fresh process running this program with --cold.
void coldInits(int processes)
{
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return;
    std::vector<double> milliseconds;
    for (int i = 0; i < processes; ++i) {
        std::wstring command = L"\"" + std::wstring(program) + L"\" --cold";
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (CreatePipe(&readEnd, &writeEnd, &inheritable, 0) == 0)
            return;
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &process);
        CloseHandle(writeEnd);
        std::string output;
        char buffer[256];
        DWORD read = 0;
        while (started && ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0)
            output.append(buffer, read);
        CloseHandle(readEnd);
        if (!started)
            return;
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        double value = 0;
        if (std::sscanf(output.c_str(), "cold init: %lf ms", &value) == 1)
            milliseconds.push_back(value);
    }
    if (milliseconds.empty())
        return;
    std::printf("cold init (a fresh process each, %zu processes): median %.1f ms, "
                "from %.1f to %.1f ms\n",
                milliseconds.size(), median(milliseconds),
                *std::min_element(milliseconds.begin(), milliseconds.end()),
                *std::max_element(milliseconds.begin(), milliseconds.end()));
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--cold") == 0) {
        std::printf("cold init: %.3f ms\n", coldInit());
        return 0;
    }
    coldInits(quick ? 1 : 7);
    frameCosts(quick ? 2 : 15, quick ? 20ms : 200ms);
    entryPointCosts(quick ? 2 : 15, quick ? 200 : 20000);
    return 0;
}
