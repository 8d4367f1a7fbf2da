// The host's signal settings across the start of a runtime that changes them:
// the calling thread's mask and the process's dispositions are taken before
// the start and put back after it, except for the signals the runtime needs,
// and the threads the runtime started meanwhile block what the caller
// blocks.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace dunvarre::service {

class HostSignals {
public:
    // Takes the calling thread's mask, every disposition and the process's
    // threads. A signal the runtime will handle that the host ignores is set
    // to its default for the start: the runtime would otherwise keep SIG_IGN
    // as a handler to chain to and call it as a function.
    void takeBeforeStart();
    // Puts the mask back, and every disposition the start changed of a
    // signal the runtime does not need; then has each thread that the start
    // created block what the caller blocks (see maskNewThreads).
    void putBackAfterStart();

    // What the runtime keeps its own handlers for: faults in managed code
    // (SIGSEGV for null references and stack overflows, SIGFPE for
    // arithmetic) and the real-time signals it stops and resumes threads
    // with for its collections.
    static bool runtimeNeeds(int signal);

private:
    void maskNewThreads() const;

    static constexpr int threadLimit = 512;

    sigset_t mask_{};
    struct sigaction actions_[NSIG] {};
    bool taken_[NSIG]{};
    pid_t threads_[threadLimit]{};
    int threadCount_ = 0;
};

} // namespace dunvarre::service
