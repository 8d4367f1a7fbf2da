// The Mono side of the managed binding (managed_runtime.h): the service
// hosted in the host's own process by Mono.
//
// The runtime is the one already running in the process if there is one (a
// managed host calling through P/Invoke), otherwise Mono's runtime library,
// loaded on the first call and started once. The runtime's own settings are
// honoured as the runtime does: MONO_PATH (the directories it loads the class
// library from) is the runtime's, as LD_LIBRARY_PATH is the loader's; whoever
// sets either for the process already chooses code that runs in it.
//
// A set-up that cannot succeed leaves the process as it was: what can be
// checked before the runtime starts (the runtime's class library, another
// runtime this library cannot reach) is checked first, and a runtime library
// loaded only for that is unloaded again. Once started, the runtime cannot be
// taken back.
#include "managed_runtime.h"

#include "assembly_headers.h"
#include "mono_api.h"
#include "mono_signals.h"
#include "operations.h"
#include "own_bridge.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dunvarre::managed::runtime {
namespace {

// The class library of the runtime version the binding starts (v4.0.30319),
// as the runtime looks for it: in each directory of MONO_PATH, then in this
// directory under its assembly root.
constexpr const char classLibrary[] = "mscorlib.dll";
constexpr const char classLibraryDirectory[] = "mono/4.5";

// `path` formatted into a buffer of PATH_MAX bytes; false when it does not fit.
[[gnu::format(printf, 2, 3)]] bool formatPath(char (&path)[PATH_MAX], const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(path, sizeof path, format, arguments);
    va_end(arguments);
    return length >= 0 && length < static_cast<int>(sizeof path);
}

bool readAt(void *file, std::uint64_t offset, void *buffer, std::size_t size)
{
    const int descriptor = *static_cast<const int *>(file);
    auto *bytes = static_cast<char *>(buffer);
    while (size > 0) {
        const ssize_t got = pread(descriptor, bytes, size, static_cast<off_t>(offset));
        if (got <= 0)
            return false;
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Whether `path` names a regular file this process can read whose bytes pass
// `check` (a managed assembly's headers, or the library's own bridge).
bool assemblyFile(const char *path, managed::FileCheck check)
{
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat status {};
    const bool assembly = fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
                          check(&file, static_cast<std::uint64_t>(status.st_size), readAt);
    close(file);
    return assembly;
}

// Whether the first `directoryLength` characters of `directory` name a
// directory that holds the assembly `name`.
bool holds(const char *directory, std::size_t directoryLength, const char *name)
{
    char path[PATH_MAX];
    return directoryLength > 0 && directoryLength < sizeof path &&
           formatPath(path, "%.*s/%s", static_cast<int>(directoryLength), directory, name) &&
           assemblyFile(path, managed::hasAssemblyHeaders);
}

// Whether a Mono runtime this library cannot reach runs in the process: one
// linked into the host with its functions not exported, or loaded where the
// library's look-up does not see it. Such a runtime has mapped its class
// library's mscorlib.dll. Read from /proc/self/maps through a buffer on the
// stack; false when the maps cannot be read.
bool unreachableRuntimeRuns()
{
    constexpr const char mapped[] = "/mscorlib.dll\n";
    constexpr std::size_t keep = sizeof mapped - 2; // a match may span two reads
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return false;
    char buffer[4096 + keep];
    std::size_t kept = 0;
    bool found = false;
    ssize_t got;
    while (!found && (got = read(maps, buffer + kept, sizeof buffer - kept - 1)) > 0) {
        const std::size_t length = kept + static_cast<std::size_t>(got);
        buffer[length] = '\0';
        found = std::strstr(buffer, mapped) != nullptr;
        kept = length < keep ? length : keep;
        std::memmove(buffer, buffer + length - kept, kept);
    }
    close(maps);
    return found;
}

// The absolute directory this library was loaded from, as the loader knows
// it: also when the host loaded it by a relative path, and whatever the
// current directory is now. False when the loader cannot say.
bool libraryDirectory(char (&directory)[PATH_MAX])
{
    Dl_info info{};
    link_map *library = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&libraryDirectory), &info,
                reinterpret_cast<void **>(&library), RTLD_DL_LINKMAP) == 0 ||
        library == nullptr)
        return false;
    // dlinfo requires a buffer of PATH_MAX bytes.
    return dlinfo(library, RTLD_DI_ORIGIN, directory) == 0 && directory[0] == '/';
}

// Whether this process is the child of a fork() of one that had made its
// first call: the runtime does not survive a fork (its threads are not in
// the child, and a lock one of them held may stay held), and the set-up may
// have been under way on another thread, holding the set-up's lock. So in
// the child every call comes back at once, before it takes any lock, and
// init() returns 0. The child may exec or exit.
//
// A fork can land at any instant of the first call, so the child must know
// itself without anything the parent set up after that call began. Until
// the set-up has registered the fork handler (`watched`), each call compares
// the process id with the one the first call recorded before it took
// anything; from then on the handler marks the child.
enum class Standing { unwatched, watched, forkedChild };
constinit std::atomic<Standing> standing{Standing::unwatched};
constinit std::atomic<pid_t> firstCallProcess{0};

void markForkedChild()
{
    standing.store(Standing::forkedChild, std::memory_order_relaxed);
}

// Called under the set-up's lock, before the runtime is looked for.
void watchForks()
{
    if (standing.load(std::memory_order_relaxed) == Standing::unwatched &&
        pthread_atfork(nullptr, nullptr, markForkedChild) == 0)
        standing.store(Standing::watched, std::memory_order_release);
}

// The runtime as the set-up found or started it. Written by the set-up only,
// under the core's lock; read by the calls once the set-up is published.
struct Runtime {
    mono::Embedding api{};
    mono::Domain *domain = nullptr;
    service::HostSignals hostSignals{};
    // The runtime's own signals (mono_signals.h), known once it runs.
    sigset_t runtimeSignals{};
    // Where this library and the assemblies beside it are.
    char directory[PATH_MAX]{};
};
constinit Runtime runtime;

// The thread attached (attaching an attached thread costs nothing) and in the
// runtime's root domain for a call; the domain it was in is what
// backToCallerDomain() returns it to, so that a managed host calling from a
// child AppDomain stays in it.
//
// The runtime's signals are made deliverable in the thread first: the runtime
// stops every thread it knows for each collection with them and waits for
// each without limit, so an attached thread that blocks them would freeze the
// process at the next one. The runtime does the same in the thread that
// starts it; the thread's other signals stay as the host set them.
mono::Domain *intoRootDomain()
{
    pthread_sigmask(SIG_UNBLOCK, &runtime.runtimeSignals, nullptr);
    return runtime.api.jitThreadAttach(runtime.domain);
}

void backToCallerDomain(mono::Domain *caller)
{
    if (caller != nullptr && caller != runtime.domain)
        runtime.api.domainSet(caller, 1);
}

// An address in the runtime's code: the library (or program) whose functions
// the binding calls.
const void *runtimeCode()
{
    return reinterpret_cast<const void *>(runtime.api.getRootDomain);
}

// The runtime's log for a host that knows nothing of it: its warnings (a
// name it cannot resolve in a damaged assembly, say) are dropped, since the
// host cannot act on them and the library prints nothing. A fatal error goes
// to standard error and ends the process, as the runtime's own log does: the
// runtime leaves that to its log and does not go on safely after one.
void runtimeLog(const char *, const char *, const char *message, std::int32_t fatal, void *)
{
    if (fatal == 0)
        return;
    if (message != nullptr) {
        const std::size_t length = std::strlen(message);
        if (write(STDERR_FILENO, message, length) == static_cast<ssize_t>(length))
            static_cast<void>(write(STDERR_FILENO, "\n", 1));
    }
    std::abort();
}

// Starts the runtime for a host that knows nothing of it: its signal mask and
// the dispositions the runtime does not need are left as they were
// (hostSignals), and the runtime's report of a fatal error neither forks a
// debugger nor writes crash files into the host's working directory
// (no-gdb-backtrace: the report, then the signal ends the process). Its log
// goes to runtimeLog, unless MONO_LOG_LEVEL asks for the runtime's own.
mono::Domain *startRuntime(const char *directory)
{
    mono::Embedding &api = runtime.api;
    api.setSignalChaining(1); // the host's own SIGSEGV handler keeps working
    if (api.parseDebugOption != nullptr)
        api.parseDebugOption("no-gdb-backtrace");
    const bool quiet =
        api.traceSetLogHandler != nullptr && std::getenv("MONO_LOG_LEVEL") == nullptr;
    if (quiet)
        api.traceSetLogHandler(runtimeLog, nullptr);
    api.configParse(nullptr); // the system's library map: without it File APIs fail
    runtime.hostSignals.takeBeforeStart();
    mono::Domain *domain = api.jitInitVersion("Dunvarre", managed::runtimeVersion);
    if (quiet) // the start sets the runtime's own log up again
        api.traceSetLogHandler(runtimeLog, nullptr);
    service::runtimeSignals(runtimeCode(), runtime.runtimeSignals);
    runtime.hostSignals.putBackAfterStart(runtime.runtimeSignals);
    if (domain != nullptr)
        api.domainSetConfig(domain, directory, "");
    return domain;
}

// Whether the runtime, started now, would find its class library where it
// looks: each directory of MONO_PATH, then the assembly root. The root is
// what a host that linked the runtime set, or else what the runtime sets on
// start (from where it is installed).
bool classLibraryPresent()
{
    if (const char *entry = std::getenv("MONO_PATH")) {
        for (;;) {
            const std::size_t length = std::strcspn(entry, ":");
            if (holds(entry, length, classLibrary))
                return true;
            if (entry[length] == '\0')
                break;
            entry += length + 1;
        }
    }
    if (runtime.api.assemblyRootDirectory() == nullptr)
        runtime.api.setRootDirectory();
    const char *root = runtime.api.assemblyRootDirectory();
    char directory[PATH_MAX];
    return root != nullptr && formatPath(directory, "%s/%s", root, classLibraryDirectory) &&
           holds(directory, std::strlen(directory), classLibrary);
}

} // namespace

bool findAssemblies()
{
    char servicePath[PATH_MAX];
    char bridgePath[PATH_MAX];
    return libraryDirectory(runtime.directory) &&
           formatPath(servicePath, "%s/%s", runtime.directory, managed::serviceAssembly) &&
           formatPath(bridgePath, "%s/%s", runtime.directory, managed::bridgeAssembly) &&
           assemblyFile(servicePath, managed::isSoundAssembly) &&
           assemblyFile(bridgePath, managed::isOwnBridge);
}

bool enter()
{
    watchForks();
    if (runtime.domain != nullptr)
        return true;
    const mono::Scope scope = mono::runtimeScope();
    if (scope.handle == nullptr)
        return false;
    const bool resolved = mono::resolve(scope.handle, runtime.api);
    runtime.domain = resolved ? runtime.api.getRootDomain() : nullptr;
    if (runtime.domain != nullptr) {
        service::runtimeSignals(runtimeCode(), runtime.runtimeSignals); // the host's runtime
    } else {
        // Without its class library the runtime's start prints an error and
        // ends the whole process; beside another runtime, a second one
        // aborts it.
        if (!resolved || !classLibraryPresent() || unreachableRuntimeRuns()) {
            // Nothing of the runtime has started: the process is left as it was.
            runtime.api = {};
            if (scope.loaded)
                dlclose(scope.handle);
            return false;
        }
        runtime.domain = startRuntime(runtime.directory);
        if (runtime.domain == nullptr)
            return false;
    }
    return true;
}

// Opens the bridge in the root domain and runs its Bind. The bridge loads
// Oskelin.dll from its own directory (unless the process has an Oskelin
// already) and checks its name and version.
bool bind(const char *tableAddress)
{
    const mono::Embedding &api = runtime.api;
    mono::Domain *caller = intoRootDomain();
    bool bound = false;
    char bridgePath[PATH_MAX];
    formatPath(bridgePath, "%s/%s", runtime.directory, managed::bridgeAssembly); // fits: found so
    if (mono::Assembly *bridge = api.domainAssemblyOpen(runtime.domain, bridgePath)) {
        // The bridge's type by namespace and name, as Mono looks it up.
        char nameSpace[sizeof managed::bridgeType];
        const char *dot = std::strrchr(managed::bridgeType, '.');
        const auto nameSpaceLength = static_cast<std::size_t>(dot - managed::bridgeType);
        std::memcpy(nameSpace, managed::bridgeType, nameSpaceLength);
        nameSpace[nameSpaceLength] = '\0';
        mono::Class *bridgeClass =
            api.classFromName(api.assemblyGetImage(bridge), nameSpace, dot + 1);
        mono::Method *bindMethod =
            bridgeClass != nullptr
                ? api.classGetMethodFromName(bridgeClass, managed::bridgeMethod, 1)
                : nullptr;
        if (bindMethod != nullptr) {
            // A reference goes as itself.
            void *arguments[] = {api.stringNew(runtime.domain, tableAddress)};
            mono::Object *exception = nullptr;
            mono::Object *result = api.runtimeInvoke(bindMethod, nullptr, arguments, &exception);
            std::int32_t answer = 0;
            if (exception == nullptr && result != nullptr)
                std::memcpy(&answer, api.objectUnbox(result), sizeof answer);
            bound = answer == 1;
        }
    }
    backToCallerDomain(caller);
    return bound;
}

bool reachable()
{
    switch (standing.load(std::memory_order_acquire)) {
    case Standing::watched: return true;
    case Standing::forkedChild: return false;
    case Standing::unwatched: break;
    }
    const pid_t self = getpid();
    pid_t first = 0;
    if (firstCallProcess.compare_exchange_strong(first, self) || first == self)
        return true;
    markForkedChild();
    return false;
}

// A cancellation of the calling thread is held off for as long as it is
// inside the runtime, and acts at the thread's next cancellation point after
// the call. Ended in there (a stop waiting for the capture thread is in a
// runtime wait), the thread would unwind only up to the first managed frame,
// for which the unwinder has no information, and end with the runtime's
// locks and the service's own state as the wait left them: the runtime then
// stalls on the next thread that needs them.
CallScope::CallScope()
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_);
}

CallScope::~CallScope()
{
    backToCallerDomain(static_cast<mono::Domain *>(saved_));
    pthread_setcancelstate(state_, nullptr);
}

// The call through the table on the calling thread, attached and in the
// root domain for it. The thunk's own native-to-managed wrapper would attach
// a thread the runtime has never seen, correctly for the collector (back in
// host code the thread counts as stopped), but would leave it with no current
// domain afterwards; attaching first keeps the thread in one, as every thread
// of a managed host is, for two thread-local reads.
void CallScope::enterRuntime()
{
    saved_ = intoRootDomain();
}

} // namespace dunvarre::managed::runtime
