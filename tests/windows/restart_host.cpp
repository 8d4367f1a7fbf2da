// A Windows host that starts capture again while the capture thread it
// stopped is still on its way out: a DLL it loads takes 20 ms over every
// thread's exit (slow_thread_exit.c). The service's captures end by
// themselves after one frame (OSKELIN_EMULATOR=stop-after=1, set by the
// test), and the process runs on one processor, so that a thread woken by
// another may run before that one has finished, as on a loaded machine.
//
//   dunvarre-restart-host <mode> <exit status>
//
//   slow-thread-exit   100 cycles of startCapture, a frame, stopCapture,
//                      after one init: every other stop once the capture
//                      thread has returned and is on its way out, the others
//                      at once. Each start must bring a frame, and the
//                      process must not crash: the stopped thread's exit
//                      must leave the new thread's state alone.
//
// Every check that fails ends the host with a status of 100 or more;
// success with <exit status>, which a crash cannot produce.
#include "status_host.h"

#include "dunvarre.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const statusHost::name = "restart_host";

namespace {

using statusHost::fail;

HANDLE frameArrived = nullptr; // auto-reset

void DUNVARRE_CALL onFrame(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    SetEvent(frameArrived);
}

void restartWhileThreadsExitSlowly()
{
    const HMODULE slow = LoadLibraryW(L"dunvarre-slow-thread-exit.dll");
    if (slow == nullptr)
        fail(100, "cannot load dunvarre-slow-thread-exit.dll");
    const HANDLE threadExiting = statusHost::find<HANDLE (*)()>(slow, "slowThreadExitEvent")();
    frameArrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (frameArrived == nullptr || SetProcessAffinityMask(GetCurrentProcess(), 1) == 0)
        fail(100, "cannot set the host up");
    setFrameArrivedCallback(onFrame);
    if (init() != 1)
        fail(101, "init returned 0");
    for (int cycle = 0; cycle < 100; ++cycle) {
        startCapture();
        if (WaitForSingleObject(frameArrived, 5000) != WAIT_OBJECT_0)
            fail(102, "no frame arrived after a restart");
        if (cycle % 2 == 0 && WaitForSingleObject(threadExiting, 5000) != WAIT_OBJECT_0)
            fail(103, "the capture thread did not end after its one frame");
        stopCapture();
    }
    shutdown();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::strcmp(argv[1], "slow-thread-exit") != 0) {
        std::fprintf(stderr, "usage: dunvarre-restart-host slow-thread-exit <exit status>\n");
        return 2;
    }
    restartWhileThreadsExitSlowly();
    return std::atoi(argv[2]);
}
