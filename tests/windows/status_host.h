// What the Windows hosts that end with a status of their own share: a check
// that fails ends the host with a status of 100 or more, success with the
// status the test chose, which neither a crash nor a hang produces.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace statusHost {

// The program's name, for its messages; each host defines it.
extern const char *const name;

[[noreturn]] inline void fail(int status, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", name, what);
    std::exit(status);
}

// A function of `module` found by name, as its own type; ends the host with
// 100 when it is missing.
template <typename Function>
Function find(HMODULE module, const char *function)
{
    const FARPROC found = GetProcAddress(module, function);
    if (found == nullptr)
        fail(100, "a function is missing from a DLL");
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// Whether the host's frame count reaches `count` within `within`.
inline bool framesReach(const std::atomic<int> &frames, int count, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (frames.load(std::memory_order_relaxed) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace statusHost
