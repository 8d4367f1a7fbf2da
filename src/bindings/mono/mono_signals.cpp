#include "mono_signals.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <ctime>

namespace dunvarre::service {
namespace {

bool sameDisposition(const struct sigaction &a, const struct sigaction &b)
{
    const bool info = (a.sa_flags & SA_SIGINFO) != 0;
    if (info != ((b.sa_flags & SA_SIGINFO) != 0))
        return false;
    return info ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

bool faultSignal(int signal)
{
    return signal == SIGSEGV || signal == SIGFPE;
}

// The address of the code a disposition runs; null for SIG_DFL and SIG_IGN.
const void *handlerCode(const struct sigaction &action)
{
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return reinterpret_cast<const void *>(action.sa_sigaction);
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)
        return nullptr;
    return reinterpret_cast<const void *>(action.sa_handler);
}

// Calls `visit` with the id of each thread of the process, read from
// /proc/self/task into a buffer on the stack (nothing allocated); false when
// the list cannot be read.
template <typename Visit>
bool forEachThread(Visit visit)
{
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        return false;
    alignas(dirent64) char buffer[4096];
    ssize_t length;
    while ((length = getdents64(tasks, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            if (entry->d_name[0] != '.')
                visit(static_cast<pid_t>(std::atol(entry->d_name)));
            at += entry->d_reclen;
        }
    }
    close(tasks);
    return length == 0;
}

// Thread ids lie below the kernel's PID_MAX_LIMIT, whatever pid_max is set
// to: 2^22 on 64-bit systems, 32768 on 32-bit ones. A set of them with a bit
// each is 512 KB at most, mapped without reserve for the start and unmapped
// after it; only the pages that hold a listed id take memory.
constexpr std::size_t threadIdLimit = sizeof(long) > 4 ? std::size_t{1} << 22 : 32768;
constexpr std::size_t bitsPerWord = sizeof(unsigned long) * CHAR_BIT;
constexpr std::size_t threadSetBytes = threadIdLimit / CHAR_BIT;

// What a runtime thread is to block, and how many have done so: set by
// putBackAfterStart and read by maskNewThreads, which run once, under the
// set-up's lock.
sigset_t blockedByCaller;
std::atomic<int> threadsMasked{0};

// Runs in a thread the runtime started: the mask the thread returns to from
// the handler, which the kernel restores from the context, gets the caller's
// blocked signals added.
void addCallersMask(int, siginfo_t *, void *context)
{
    auto *interrupted = static_cast<ucontext_t *>(context);
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&blockedByCaller, signal) == 1)
            sigaddset(&interrupted->uc_sigmask, signal);
    threadsMasked.fetch_add(1, std::memory_order_release);
}

// A real-time signal no one handles: the one the threads are sent.
int freeRealTimeSignal()
{
    for (int signal = SIGRTMAX; signal > SIGRTMIN; --signal) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
            now.sa_handler == SIG_DFL)
            return signal;
    }
    return 0;
}

} // namespace

void runtimeSignals(const void *runtimeCode, sigset_t &signals)
{
    sigemptyset(&signals);
    sigaddset(&signals, SIGSEGV);
    sigaddset(&signals, SIGFPE);
    Dl_info runtime{};
    if (dladdr(runtimeCode, &runtime) == 0)
        return;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        struct sigaction now {};
        Dl_info handler{};
        const void *code = sigaction(signal, nullptr, &now) == 0 ? handlerCode(now) : nullptr;
        if (code != nullptr && dladdr(code, &handler) != 0 &&
            handler.dli_fbase == runtime.dli_fbase)
            sigaddset(&signals, signal);
    }
}

void HostSignals::takeBeforeStart()
{
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    for (int signal = 1; signal < NSIG; ++signal) {
        taken_[signal] = sigaction(signal, nullptr, &actions_[signal]) == 0;
        if (taken_[signal] && faultSignal(signal) &&
            (actions_[signal].sa_flags & SA_SIGINFO) == 0 &&
            actions_[signal].sa_handler == SIG_IGN) {
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            sigaction(signal, &byDefault, nullptr);
        }
    }
    forgetThreads();
    void *set = mmap(nullptr, threadSetBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (set == MAP_FAILED)
        return; // not known: no thread is taken for the runtime's
    threadsBefore_ = static_cast<unsigned long *>(set);
    bool listable = true;
    const bool listed = forEachThread([&](pid_t thread) {
        const auto id = static_cast<std::size_t>(thread);
        if (thread <= 0 || id >= threadIdLimit)
            listable = false;
        else
            threadsBefore_[id / bitsPerWord] |= 1UL << (id % bitsPerWord);
    });
    if (!listed || !listable)
        forgetThreads();
}

bool HostSignals::existedBefore(pid_t thread) const
{
    const auto id = static_cast<std::size_t>(thread);
    return thread > 0 && id < threadIdLimit &&
           (threadsBefore_[id / bitsPerWord] & (1UL << (id % bitsPerWord))) != 0;
}

void HostSignals::forgetThreads()
{
    if (threadsBefore_ != nullptr)
        munmap(threadsBefore_, threadSetBytes);
    threadsBefore_ = nullptr;
}

void HostSignals::putBackAfterStart(const sigset_t &runtime)
{
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction now {};
        if (taken_[signal] && sigismember(&runtime, signal) != 1 &&
            sigaction(signal, nullptr, &now) == 0 && !sameDisposition(now, actions_[signal]))
            sigaction(signal, &actions_[signal], nullptr);
    }
    // The caller's mask without the runtime's signals: this thread's from
    // now on, and what the runtime's threads are to block.
    blockedByCaller = mask_;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&runtime, signal) == 1)
            sigdelset(&blockedByCaller, signal);
    pthread_sigmask(SIG_SETMASK, &blockedByCaller, nullptr);
    maskNewThreads();
    forgetThreads();
}

// The runtime unblocks the signals it handles, and SIGCHLD and SIGPIPE, in
// the calling thread during its start, and then starts its own threads (the
// collector's worker, the finalizer), which keep that mask. A host that
// blocks such a signal everywhere to read it through a signalfd would lose
// it to them. Each of those threads is sent a signal whose handler adds the
// caller's blocked signals (but none the runtime needs) to the mask it
// returns to; the handler is removed again once all have run it (or after a
// second, when a pending one is discarded).
void HostSignals::maskNewThreads() const
{
    const int signal = sigisemptyset(&blockedByCaller) == 0 && threadsBefore_ != nullptr
                           ? freeRealTimeSignal()
                           : 0;
    if (signal == 0)
        return;

    struct sigaction handler {};
    handler.sa_sigaction = addCallersMask;
    handler.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&handler.sa_mask);
    struct sigaction previous {};
    sigaction(signal, &handler, &previous);

    threadsMasked.store(0, std::memory_order_relaxed);
    const pid_t process = getpid();
    const pid_t caller = static_cast<pid_t>(syscall(SYS_gettid));
    int sent = 0;
    forEachThread([&](pid_t thread) {
        if (thread != caller && !existedBefore(thread) &&
            syscall(SYS_tgkill, process, thread, signal) == 0)
            ++sent;
    });
    for (int waited = 0; threadsMasked.load(std::memory_order_acquire) < sent && waited < 1000;
         ++waited) {
        const timespec millisecond{0, 1'000'000};
        nanosleep(&millisecond, nullptr);
    }
    if (threadsMasked.load(std::memory_order_acquire) < sent) {
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN; // discards what is still pending
        sigaction(signal, &ignored, nullptr);
    }
    sigaction(signal, &previous, nullptr);
}

} // namespace dunvarre::service
