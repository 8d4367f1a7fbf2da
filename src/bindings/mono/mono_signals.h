// The host's signal settings across the start of a runtime that changes them:
// the calling thread's mask and the process's dispositions are taken before
// the start and put back after it, except for the signals the runtime needs,
// and the threads the runtime started meanwhile block what the caller
// blocks.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace dunvarre::service {

// What the runtime keeps its own handlers for, as the process has it now:
// faults in managed code (SIGSEGV for null references and stack overflows,
// SIGFPE for arithmetic) and the real-time signals it stops, resumes and
// interrupts threads with, which it chooses at its start among those the
// host neither handles nor ignores. A real-time signal counts as the
// runtime's when its handler lies in the runtime's own code, the library or
// program that `runtimeCode` (one of its functions) lies in.
void runtimeSignals(const void *runtimeCode, sigset_t &signals);

class HostSignals {
public:
    // Takes the calling thread's mask, every disposition and the process's
    // threads. A fault signal (SIGSEGV, SIGFPE) that the host ignores is set
    // to its default for the start: the runtime takes them whatever they
    // are, and would otherwise keep SIG_IGN as a handler to chain to and call
    // it as a function. The real-time signals stay as they are: the runtime
    // passes over those the host ignores.
    void takeBeforeStart();
    // Puts every disposition the start changed back, but those of the
    // runtime's signals (`runtime`, from runtimeSignals); puts the mask back
    // with those deliverable, as the runtime leaves them in the thread that
    // starts it; then has each thread that the start created block what the
    // caller blocks (see maskNewThreads).
    void putBackAfterStart(const sigset_t &runtime);

private:
    void maskNewThreads() const;
    bool existedBefore(pid_t thread) const;
    void forgetThreads();

    sigset_t mask_{};
    struct sigaction actions_[NSIG] {};
    bool taken_[NSIG]{};
    // The process's threads before the start, one bit per thread id, in
    // memory mapped for the start alone; null when they could not be listed.
    unsigned long *threadsBefore_ = nullptr;
};

} // namespace dunvarre::service
