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
// no class or method) and every managed exception comes out as a C++
// exception, which the entry points turn into init() == 0 or drop.
#include "service.h"

#include "mono_runtime.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace dunvarre::service {
namespace {

struct ServiceUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The absolute directory this library was loaded from, as the loader knows
// it: also when the host loaded it by a relative path, and whatever the
// current directory is now.
std::string libraryDirectory()
{
    Dl_info info{};
    link_map *library = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&libraryDirectory), &info,
                reinterpret_cast<void **>(&library), RTLD_DL_LINKMAP) == 0 ||
        library == nullptr)
        throw ServiceUnavailable("the loader does not know this library");
    char origin[PATH_MAX]; // the size dlinfo requires
    if (dlinfo(library, RTLD_DI_ORIGIN, origin) != 0 || origin[0] != '/')
        throw ServiceUnavailable("the loader does not know where this library is");
    return origin;
}

// The runtime and the service's class and methods: metadata, not objects of
// the garbage-collected heap, so they may be kept. The service object itself
// is obtained through `instance` at every call.
class ManagedService {
public:
    ManagedService()
    {
        void *scope = mono::runtimeScope();
        if (scope == nullptr || !mono::resolve(scope, api_))
            throw ServiceUnavailable("no Mono runtime");
        const std::string directory = libraryDirectory();
        domain_ = api_.getRootDomain();
        if (domain_ == nullptr)
            domain_ = startRuntime(directory);
        api_.jitThreadAttach(domain_);

        // A managed host may have loaded an Oskelin assembly already, from
        // here or elsewhere: Mono then hands out that one, so the host and
        // the library share one service object.
        const std::string assemblyPath = directory + "/Oskelin.dll";
        mono::Assembly *assembly = api_.domainAssemblyOpen(domain_, assemblyPath.c_str());
        if (assembly == nullptr)
            throw ServiceUnavailable("cannot load " + assemblyPath);
        mono::Class *oskelin = api_.classFromName(api_.assemblyGetImage(assembly), "vantel", "Oskelin");
        if (oskelin == nullptr)
            throw ServiceUnavailable("no class vantel.Oskelin in " + assemblyPath);
        instance_ = method(oskelin, "instance", 0);
        setProcessFrameCallback_ = method(oskelin, "setProcessFrameCallback", 1);
        startCapture_ = method(oskelin, "startCapture", 0);
        stopCapture_ = method(oskelin, "stopCapture", 0);
        shutdown_ = method(oskelin, "shutdown", 0);
    }

    void setProcessFrameCallback(std::intptr_t address) const
    {
        void *relay = reinterpret_cast<void *>(address); // an IntPtr goes by address
        void *arguments[] = {&relay};
        call(setProcessFrameCallback_, arguments);
    }
    void startCapture() const { call(startCapture_, nullptr); }
    void stopCapture() const { call(stopCapture_, nullptr); }
    void shutdown() const { call(shutdown_, nullptr); }

private:
    mono::Domain *startRuntime(const std::string &directory) const
    {
        api_.setSignalChaining(1); // the host's own SIGSEGV handler keeps working
        api_.configParse(nullptr); // the system's library map: without it File APIs fail
        mono::Domain *domain = api_.jitInitVersion("Dunvarre", "v4.0.30319");
        if (domain == nullptr)
            throw ServiceUnavailable("the Mono runtime did not start");
        api_.domainSetConfig(domain, directory.c_str(), "");
        return domain;
    }

    mono::Method *method(mono::Class *oskelin, const char *name, int parameterCount) const
    {
        mono::Method *found = api_.classGetMethodFromName(oskelin, name, parameterCount);
        if (found == nullptr)
            throw ServiceUnavailable(std::string("no method vantel.Oskelin.") + name);
        return found;
    }

    // Every host thread is attached before its first managed call (the
    // runtime aborts the process otherwise); attaching again costs nothing.
    void call(mono::Method *operation, void **arguments) const
    {
        api_.jitThreadAttach(domain_);
        mono::Object *service = invoke(instance_, nullptr, nullptr);
        invoke(operation, service, arguments);
    }

    mono::Object *invoke(mono::Method *method, mono::Object *object, void **arguments) const
    {
        mono::Object *exception = nullptr;
        mono::Object *result = api_.runtimeInvoke(method, object, arguments, &exception);
        if (exception != nullptr)
            throw ServiceUnavailable("vantel.Oskelin raised an exception");
        return result;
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
// leaves nothing behind but a runtime already started, and the next call
// tries again. The runtime is never shut down: it cannot start again in the
// same process, and the capture thread may still run while the process exits.
const ManagedService &managedService()
{
    static const ManagedService *const service = new ManagedService;
    return *service;
}

} // namespace

void setProcessFrameCallback(std::intptr_t relayAddress)
{
    managedService().setProcessFrameCallback(relayAddress);
}

void startCapture()
{
    managedService().startCapture();
}

void stopCapture()
{
    managedService().stopCapture();
}

void shutdown()
{
    managedService().shutdown();
}

} // namespace dunvarre::service
