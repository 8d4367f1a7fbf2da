// Binding to the managed capture service vantel.Oskelin (assembly Oskelin,
// version 1.0.0.0), hosted in the host's own process by Mono.
//
// The runtime is found on the first call of an entry point, never at load:
// the one already running in the process if there is one (a managed host
// calling through P/Invoke), otherwise Mono's runtime library, loaded then and
// started once. Oskelin.dll is loaded from the directory this library was
// loaded from, never from the current directory or an environment variable:
// whoever controls those must not choose code that runs in the host.
//
// Every way in which the service cannot be reached (no runtime, no assembly,
// no class or method) and every managed exception comes back as `false`,
// which the entry points turn into init() == 0 or drop. The binding uses no
// C++ exceptions and allocates nothing of its own.
#include "service.h"

#include "mono_runtime.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

namespace dunvarre::service {
namespace {

constexpr const char assemblyName[] = "Oskelin.dll";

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

// The runtime and the service's class and methods: metadata, not objects of
// the garbage-collected heap, so they may be kept. The service object itself
// is obtained through `instance` at every call.
class ManagedService {
public:
    // False, with nothing kept, when the service cannot be reached.
    bool setUp()
    {
        void *scope = mono::runtimeScope();
        if (scope == nullptr || !mono::resolve(scope, api_))
            return false;
        char directory[PATH_MAX];
        char assemblyPath[PATH_MAX];
        if (!libraryDirectory(directory) ||
            std::snprintf(assemblyPath, sizeof assemblyPath, "%s/%s", directory, assemblyName) >=
                static_cast<int>(sizeof assemblyPath))
            return false;
        domain_ = api_.getRootDomain();
        if (domain_ == nullptr)
            domain_ = startRuntime(directory);
        if (domain_ == nullptr)
            return false;
        api_.jitThreadAttach(domain_);

        // A managed host may have loaded an Oskelin assembly already, from
        // here or elsewhere: Mono then hands out that one, so the host and
        // the library share one service object.
        mono::Assembly *assembly = api_.domainAssemblyOpen(domain_, assemblyPath);
        if (assembly == nullptr)
            return false;
        mono::Class *oskelin =
            api_.classFromName(api_.assemblyGetImage(assembly), "vantel", "Oskelin");
        return oskelin != nullptr && method(oskelin, "instance", 0, instance_) &&
               method(oskelin, "setProcessFrameCallback", 1, setProcessFrameCallback_) &&
               method(oskelin, "startCapture", 0, startCapture_) &&
               method(oskelin, "stopCapture", 0, stopCapture_) &&
               method(oskelin, "shutdown", 0, shutdown_);
    }

    bool setProcessFrameCallback(std::intptr_t address) const
    {
        void *relay = reinterpret_cast<void *>(address); // an IntPtr goes by address
        void *arguments[] = {&relay};
        return call(setProcessFrameCallback_, arguments);
    }
    bool startCapture() const { return call(startCapture_, nullptr); }
    bool stopCapture() const { return call(stopCapture_, nullptr); }
    bool shutdown() const { return call(shutdown_, nullptr); }

private:
    mono::Domain *startRuntime(const char *directory) const
    {
        api_.setSignalChaining(1); // the host's own SIGSEGV handler keeps working
        api_.configParse(nullptr); // the system's library map: without it File APIs fail
        mono::Domain *domain = api_.jitInitVersion("Dunvarre", "v4.0.30319");
        if (domain != nullptr)
            api_.domainSetConfig(domain, directory, "");
        return domain;
    }

    bool method(mono::Class *oskelin, const char *name, int parameterCount,
                mono::Method *&found) const
    {
        found = api_.classGetMethodFromName(oskelin, name, parameterCount);
        return found != nullptr;
    }

    // Every host thread is attached before its first managed call (the
    // runtime aborts the process otherwise); attaching again costs nothing.
    bool call(mono::Method *operation, void **arguments) const
    {
        api_.jitThreadAttach(domain_);
        mono::Object *service = nullptr;
        return invoke(instance_, nullptr, nullptr, &service) &&
               invoke(operation, service, arguments, nullptr);
    }

    bool invoke(mono::Method *method, mono::Object *object, void **arguments,
                mono::Object **result) const
    {
        mono::Object *exception = nullptr;
        mono::Object *returned = api_.runtimeInvoke(method, object, arguments, &exception);
        if (result != nullptr)
            *result = returned;
        return exception == nullptr;
    }

    mono::Embedding api_{};
    mono::Domain *domain_ = nullptr;
    mono::Method *instance_ = nullptr;
    mono::Method *setProcessFrameCallback_ = nullptr;
    mono::Method *startCapture_ = nullptr;
    mono::Method *stopCapture_ = nullptr;
    mono::Method *shutdown_ = nullptr;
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
    if (const ManagedService *set = ready.load(std::memory_order_acquire))
        return set;
    const std::lock_guard lock(settingUp);
    if (ready.load(std::memory_order_relaxed) == nullptr && service.setUp())
        ready.store(&service, std::memory_order_release);
    return ready.load(std::memory_order_relaxed);
}

} // namespace

bool setProcessFrameCallback(std::intptr_t relayAddress)
{
    const ManagedService *service = managedService();
    return service != nullptr && service->setProcessFrameCallback(relayAddress);
}

bool startCapture()
{
    const ManagedService *service = managedService();
    return service != nullptr && service->startCapture();
}

bool stopCapture()
{
    const ManagedService *service = managedService();
    return service != nullptr && service->stopCapture();
}

bool shutdown()
{
    const ManagedService *service = managedService();
    return service != nullptr && service->shutdown();
}

} // namespace dunvarre::service
