// Binding to the managed capture service vantel.Oskelin (assembly Oskelin,
// version 1.0.0.0), hosted in the host's own process by Mono, through the
// library's managed bridge (Dunvarre.Bridge.dll, managed_operations.h).
//
// The runtime is found on the first call of an entry point, never at load:
// the one already running in the process if there is one (a managed host
// calling through P/Invoke), otherwise Mono's runtime library, loaded then and
// started once. The bridge and Oskelin.dll are loaded from the directory this
// library was loaded from, never from the current directory or a path the
// library takes from the environment: whoever controls those must not choose
// the service. The runtime's own settings are another matter: MONO_PATH (the
// directories it loads the class library from) is the runtime's, as
// LD_LIBRARY_PATH is the loader's, and is honoured as the runtime does;
// whoever sets either for the process already chooses code that runs in it.
//
// The one call made through Mono's embedding interface is the bridge's Bind,
// on the first set-up that succeeds: it fills a table of four native-callable
// thunks, and from then on each entry point is one direct call through that
// table on the caller's thread, with compiled, type-checked managed calls
// behind it.
//
// A set-up that cannot succeed leaves the process as it was: what can be
// checked before the runtime starts (the assemblies, the runtime's class
// library) is checked first, and a runtime library loaded only for that is
// unloaded again. Once started, the runtime cannot be taken back.
//
// Every way in which the service cannot be reached (no runtime, no assembly,
// an assembly that is not the service) and every managed exception comes
// back as `false`, which the entry points turn into init() == 0 or drop. The
// binding uses no C++ exceptions and allocates nothing of its own.
#include "service.h"

#include "assembly_headers.h"
#include "host_signals.h"
#include "managed_operations.h"
#include "mono_runtime.h"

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
#include <mutex>

namespace dunvarre::service {
namespace {

constexpr const char assemblyName[] = "Oskelin.dll";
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

// Whether `path` names a regular file this process can read whose headers
// are those of a managed assembly (assembly_headers.h).
bool assemblyFile(const char *path)
{
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat status {};
    const bool assembly =
        fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
        managed::hasAssemblyHeaders(&file, static_cast<std::uint64_t>(status.st_size), readAt);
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
           assemblyFile(path);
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

// Set in the child of a fork() once the process had a runtime: the runtime
// does not survive a fork (its threads are not in the child, and a lock one
// of them held may stay held), so in the child every call comes back at once
// and init() returns 0. The child may exec or exit.
constinit std::atomic<bool> inForkedChild{false};

void markForkedChild()
{
    inForkedChild.store(true, std::memory_order_relaxed);
}

// The runtime's signals (host_signals.h) made deliverable in the calling
// thread, which is then attached: the runtime stops every thread it knows for
// each collection with them and waits for each without limit, so an attached
// thread that blocks them would freeze the process at the next one. The
// runtime does the same in the thread that starts it; the thread's other
// signals stay as the host set them.
mono::Domain *attachDeliverable(const mono::Embedding &api, mono::Domain *root,
                                const sigset_t &runtimeSignals)
{
    pthread_sigmask(SIG_UNBLOCK, &runtimeSignals, nullptr);
    return api.jitThreadAttach(root);
}

// One call into the runtime on a host thread: the thread attached and in the
// runtime's root domain for the call, and back in the domain it came from
// afterwards, so that a managed host calling from a child AppDomain stays in
// it. Attaching an attached thread costs nothing.
class RootDomainCall {
public:
    RootDomainCall(const mono::Embedding &api, mono::Domain *root, const sigset_t &runtimeSignals)
        : api_(api), root_(root), caller_(attachDeliverable(api, root, runtimeSignals))
    {
    }
    ~RootDomainCall()
    {
        if (caller_ != nullptr && caller_ != root_)
            api_.domainSet(caller_, 1);
    }
    RootDomainCall(const RootDomainCall &) = delete;
    RootDomainCall &operator=(const RootDomainCall &) = delete;

private:
    const mono::Embedding &api_;
    mono::Domain *root_;
    mono::Domain *caller_;
};

// The runtime and the table of the bridge's four thunks (managed_operations.h).
// Bind fills the table once; from then on each operation is one call through
// it, and the thunk obtains the service object through `instance` at every
// call.
class ManagedService {
public:
    // False, with nothing kept and nothing started, when the service cannot
    // be reached.
    bool setUp()
    {
        char directory[PATH_MAX];
        char assemblyPath[PATH_MAX];
        char bridgePath[PATH_MAX];
        if (!libraryDirectory(directory) ||
            !formatPath(assemblyPath, "%s/%s", directory, assemblyName) ||
            !formatPath(bridgePath, "%s/%s", directory, managed::bridgeAssembly) ||
            !assemblyFile(assemblyPath) || !assemblyFile(bridgePath))
            return false;

        const mono::Scope scope = mono::runtimeScope();
        if (scope.handle == nullptr)
            return false;
        const bool resolved = mono::resolve(scope.handle, api_);
        domain_ = resolved ? api_.getRootDomain() : nullptr;
        if (domain_ == nullptr) {
            // Without its class library the runtime's start prints an error
            // and ends the whole process; beside another runtime, a second
            // one aborts it.
            if (!resolved || !classLibraryPresent() || unreachableRuntimeRuns()) {
                // Nothing of the runtime has started: the process is left as it was.
                api_ = {};
                if (scope.loaded)
                    dlclose(scope.handle);
                return false;
            }
            domain_ = startRuntime(directory);
            if (domain_ == nullptr)
                return false;
        }
        runtimeSignals(runtimeCode(), runtimeSignals_);
        if (!forkWatched_)
            forkWatched_ = pthread_atfork(nullptr, nullptr, markForkedChild) == 0;
        return bind(bridgePath);
    }

    bool setProcessFrameCallback(std::intptr_t address) const
    {
        return call(operations_.setProcessFrameCallback, address);
    }
    bool startCapture() const { return call(operations_.startCapture); }
    bool stopCapture() const { return call(operations_.stopCapture); }
    bool shutdown() const { return call(operations_.shutdown); }

private:
    // Starts the runtime for a host that knows nothing of it: its signal
    // mask and the dispositions the runtime does not need are left as they
    // were (hostSignals_), and the runtime's report of a fatal error neither
    // forks a debugger nor writes crash files into the host's working
    // directory (no-gdb-backtrace: the report, then the signal ends the
    // process).
    mono::Domain *startRuntime(const char *directory)
    {
        api_.setSignalChaining(1); // the host's own SIGSEGV handler keeps working
        if (api_.parseDebugOption != nullptr)
            api_.parseDebugOption("no-gdb-backtrace");
        api_.configParse(nullptr); // the system's library map: without it File APIs fail
        hostSignals_.takeBeforeStart();
        mono::Domain *domain = api_.jitInitVersion("Dunvarre", "v4.0.30319");
        hostSignals_.putBackAfterStart(runtimeCode());
        if (domain != nullptr)
            api_.domainSetConfig(domain, directory, "");
        return domain;
    }

    // An address in the runtime's code: the library (or program) whose
    // functions the binding calls.
    const void *runtimeCode() const { return reinterpret_cast<const void *>(api_.getRootDomain); }

    // Whether the runtime, started now, would find its class library where
    // it looks: each directory of MONO_PATH, then the assembly root. The
    // root is what a host that linked the runtime set, or else what the
    // runtime sets on start (from where it is installed).
    bool classLibraryPresent() const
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
        if (api_.assemblyRootDirectory() == nullptr)
            api_.setRootDirectory();
        const char *root = api_.assemblyRootDirectory();
        char directory[PATH_MAX];
        return root != nullptr && formatPath(directory, "%s/%s", root, classLibraryDirectory) &&
               holds(directory, std::strlen(directory), classLibrary);
    }

    // Runs the bridge's Bind once, with the table's address as decimal text:
    // true when it answered 1 and the table holds all four thunks. The bridge
    // loads Oskelin.dll from its own directory (unless the process has an
    // Oskelin already) and checks its name and version.
    bool bind(const char *bridgePath)
    {
        const RootDomainCall inRootDomain(api_, domain_, runtimeSignals_);
        mono::Assembly *bridge = api_.domainAssemblyOpen(domain_, bridgePath);
        if (bridge == nullptr)
            return false;
        // The bridge's type by namespace and name, as Mono looks it up.
        char nameSpace[sizeof managed::bridgeType];
        const char *dot = std::strrchr(managed::bridgeType, '.');
        const auto nameSpaceLength = static_cast<std::size_t>(dot - managed::bridgeType);
        std::memcpy(nameSpace, managed::bridgeType, nameSpaceLength);
        nameSpace[nameSpaceLength] = '\0';
        mono::Class *bridgeClass =
            api_.classFromName(api_.assemblyGetImage(bridge), nameSpace, dot + 1);
        mono::Method *bindMethod =
            bridgeClass != nullptr
                ? api_.classGetMethodFromName(bridgeClass, managed::bridgeMethod, 1)
                : nullptr;
        char tableAddress[24];
        if (bindMethod == nullptr ||
            std::snprintf(
                tableAddress, sizeof tableAddress, "%ju",
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&operations_))) <= 0)
            return false;
        void *arguments[] = {api_.stringNew(domain_, tableAddress)}; // a reference goes as itself
        mono::Object *exception = nullptr;
        mono::Object *result = api_.runtimeInvoke(bindMethod, nullptr, arguments, &exception);
        std::int32_t bound = 0;
        if (exception == nullptr && result != nullptr)
            std::memcpy(&bound, api_.objectUnbox(result), sizeof bound);
        return bound == 1 && operations_.filled();
    }

    // One call through the table on the calling thread, attached and in the
    // root domain for the call. The thunk's own native-to-managed wrapper
    // would attach a thread the runtime has never seen, correctly for the
    // collector (back in host code the thread counts as stopped), but would
    // leave it with no current domain afterwards; attaching first keeps the
    // thread in one, as every thread of a managed host is, for two
    // thread-local reads.
    template <typename Operation, typename... Arguments>
    bool call(Operation operation, Arguments... arguments) const
    {
        const RootDomainCall inRootDomain(api_, domain_, runtimeSignals_);
        return operation(arguments...) == 1;
    }

    mono::Embedding api_{};
    mono::Domain *domain_ = nullptr;
    managed::Operations operations_{};
    HostSignals hostSignals_{};
    sigset_t runtimeSignals_{};
    bool forkWatched_ = false;
};

// Set up once, on the first call that succeeds in it; a call that fails
// leaves nothing kept, and the next call tries again. The runtime is never
// shut down: it cannot start again in the same process, and the capture
// thread may still run while the process exits. Never destroyed, for the
// same reason. The lock guards the set-up only: once it has succeeded, no
// call takes it (a stop waiting for a delivery that calls back in must not
// wait for a lock that the stop holds).
const ManagedService *managedService()
{
    static constinit ManagedService service;
    static constinit std::atomic<const ManagedService *> ready{nullptr};
    static constinit std::mutex settingUp;
    if (inForkedChild.load(std::memory_order_relaxed))
        return nullptr;
    if (const ManagedService *set = ready.load(std::memory_order_acquire))
        return set;
    const std::lock_guard lock(settingUp);
    if (ready.load(std::memory_order_relaxed) == nullptr && service.setUp())
        ready.store(&service, std::memory_order_release);
    return ready.load(std::memory_order_relaxed);
}

// Holds a cancellation of the calling thread off for as long as it is inside
// the runtime, and lets it act at the thread's next cancellation point after
// the call. Ended in there (a stop waiting for the capture thread is in a
// runtime wait), the thread would unwind only up to the first managed frame,
// for which the unwinder has no information, and end with the runtime's
// locks and the service's own state as the wait left them: the runtime then
// stalls on the next thread that needs them.
class CancellationHeldOff {
public:
    CancellationHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~CancellationHeldOff() { pthread_setcancelstate(previous_, nullptr); }
    CancellationHeldOff(const CancellationHeldOff &) = delete;
    CancellationHeldOff &operator=(const CancellationHeldOff &) = delete;

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

// One operation of the service, reached through a set-up service.
template <typename Operation>
bool withService(Operation operation)
{
    const CancellationHeldOff heldOff;
    const ManagedService *service = managedService();
    return service != nullptr && operation(*service);
}

} // namespace

bool setProcessFrameCallback(std::intptr_t relayAddress)
{
    return withService([relayAddress](const ManagedService &service) {
        return service.setProcessFrameCallback(relayAddress);
    });
}

bool startCapture()
{
    return withService([](const ManagedService &service) { return service.startCapture(); });
}

bool stopCapture()
{
    return withService([](const ManagedService &service) { return service.stopCapture(); });
}

bool shutdown()
{
    return withService([](const ManagedService &service) { return service.shutdown(); });
}

} // namespace dunvarre::service
