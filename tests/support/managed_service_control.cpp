// The control of the managed service: the static methods of
// vantel.OskelinControl, called through Mono in the test process. It uses
// the runtime that Dunvarre itself started on its first entry point call, so
// that Dunvarre's own start is what every test process goes through.
#include "managed_runtime.h"
#include "service_control.h"

#include "dunvarre.h"
#include "mono_runtime.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace mono = dunvarre::mono;

// The functions the control needs beyond the binding's own.
struct ControlEmbedding {
    std::uintptr_t (*arrayLength)(mono::Object *array);
    char *(*arrayAddress)(mono::Object *array, int elementSize, std::uintptr_t index);
    void *(*objectUnbox)(mono::Object *boxed);
    mono::Domain *(*domainGet)();
    mono::Image *(*corlibImage)();
    int (*gcMaxGeneration)();
    int (*gcCollectionCount)(int generation);
};

class ManagedRuntime {
public:
    ManagedRuntime()
    {
        startThroughDunvarre();
        void *scope = mono::runtimeScope();
        if (scope == nullptr || !mono::resolve(scope, api) ||
            !mono::lookUp(scope, "mono_array_length", extra.arrayLength) ||
            !mono::lookUp(scope, "mono_array_addr_with_size", extra.arrayAddress) ||
            !mono::lookUp(scope, "mono_object_unbox", extra.objectUnbox) ||
            !mono::lookUp(scope, "mono_domain_get", extra.domainGet) ||
            !mono::lookUp(scope, "mono_get_corlib", extra.corlibImage) ||
            !mono::lookUp(scope, "mono_gc_max_generation", extra.gcMaxGeneration) ||
            !mono::lookUp(scope, "mono_gc_collection_count", extra.gcCollectionCount))
            throw std::runtime_error("no Mono runtime in the test process");
        domain = api.getRootDomain();
        if (domain == nullptr)
            throw std::runtime_error("Dunvarre did not start the Mono runtime");
        api.jitThreadAttach(domain);
        mono::Assembly *assembly = api.domainAssemblyOpen(domain, OSKELIN_ASSEMBLY);
        if (assembly == nullptr)
            throw std::runtime_error("cannot load " OSKELIN_ASSEMBLY);
        control = api.classFromName(api.assemblyGetImage(assembly), "vantel", "OskelinControl");
        if (control == nullptr)
            throw std::runtime_error("no class vantel.OskelinControl");
        collect = api.classGetMethodFromName(
            api.classFromName(extra.corlibImage(), "System", "GC"), "Collect", 0);
        if (collect == nullptr)
            throw std::runtime_error("no method System.GC.Collect");
    }

    mono::Method *method(const char *name, int parameterCount)
    {
        mono::Method *found = api.classGetMethodFromName(control, name, parameterCount);
        if (found == nullptr)
            throw std::runtime_error(std::string("no method vantel.OskelinControl.") + name);
        return found;
    }

    mono::Object *invoke(mono::Method *method, void **arguments)
    {
        api.jitThreadAttach(domain);
        mono::Object *exception = nullptr;
        mono::Object *result = api.runtimeInvoke(method, nullptr, arguments, &exception);
        if (exception != nullptr)
            throw std::runtime_error("vantel.OskelinControl raised an exception");
        return result;
    }

    template <typename T>
    T unbox(mono::Object *boxed)
    {
        T value;
        std::memcpy(&value, extra.objectUnbox(boxed), sizeof value);
        return value;
    }

    template <typename T>
    std::vector<T> elements(mono::Object *array)
    {
        std::vector<T> values(extra.arrayLength(array));
        for (std::size_t i = 0; i < values.size(); ++i)
            std::memcpy(&values[i], extra.arrayAddress(array, sizeof(T), i), sizeof(T));
        return values;
    }

    mono::Embedding api{};
    ControlEmbedding extra{};
    mono::Domain *domain = nullptr;
    mono::Method *collect = nullptr; // System.GC.Collect()

private:
    // A harmless entry point call: Dunvarre finds or starts the runtime. The
    // library may be linked into the test or loaded by it later; either way
    // the loader hands out the one copy.
    static void startThroughDunvarre()
    {
        void *dunvarre = dlopen("libDunvarre.so.1", RTLD_NOW);
        if (dunvarre == nullptr)
            throw std::runtime_error(dlerror());
        auto stop = reinterpret_cast<StopCaptureFunction>(dlsym(dunvarre, "stopCapture"));
        if (stop == nullptr)
            throw std::runtime_error("no stopCapture in libDunvarre.so.1");
        stop();
    }

    mono::Class *control = nullptr;
};

ManagedRuntime &runtime()
{
    static ManagedRuntime *const instance = new ManagedRuntime; // never torn down, like the runtime
    return *instance;
}

class ManagedServiceControl final : public ServiceControl {
public:
    void reset() override { runtime().invoke(reset_, nullptr); }

    void failNext(ServiceOperation operation) override
    {
        auto value = static_cast<std::int32_t>(operation); // the enum's underlying int
        void *arguments[] = {&value};
        runtime().invoke(failNext_, arguments);
    }

    std::vector<ServiceOperation> calls() override
    {
        std::vector<ServiceOperation> result;
        for (std::int32_t op : runtime().elements<std::int32_t>(runtime().invoke(calls_, nullptr)))
            result.push_back(static_cast<ServiceOperation>(op));
        return result;
    }

    std::vector<std::intptr_t> registeredAddresses() override
    {
        std::vector<std::intptr_t> result;
        for (std::int64_t address :
             runtime().elements<std::int64_t>(runtime().invoke(registeredAddresses_, nullptr)))
            result.push_back(static_cast<std::intptr_t>(address));
        return result;
    }

    bool deliverFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                      std::int32_t bits) override
    {
        void *pointer = data;
        void *arguments[] = {&pointer, &length, &width, &height, &bits};
        return runtime().unbox<std::uint8_t>(runtime().invoke(deliverFrame_, arguments)) != 0;
    }

    void setFrameFormat(std::int32_t width, std::int32_t height, std::int32_t bits) override
    {
        void *arguments[] = {&width, &height, &bits};
        runtime().invoke(setFrameFormat_, arguments);
    }

    void setFrameRate(double framesPerSecond) override
    {
        void *arguments[] = {&framesPerSecond};
        runtime().invoke(setFrameRate_, arguments);
    }

    std::uint64_t framesDelivered() override
    {
        return static_cast<std::uint64_t>(
            runtime().unbox<std::int64_t>(runtime().invoke(framesDelivered_, nullptr)));
    }

private:
    mono::Method *reset_ = runtime().method("reset", 0);
    mono::Method *failNext_ = runtime().method("failNext", 1);
    mono::Method *calls_ = runtime().method("calls", 0);
    mono::Method *registeredAddresses_ = runtime().method("registeredAddresses", 0);
    mono::Method *deliverFrame_ = runtime().method("deliverFrame", 5);
    mono::Method *setFrameFormat_ = runtime().method("setFrameFormat", 3);
    mono::Method *setFrameRate_ = runtime().method("setFrameRate", 1);
    mono::Method *framesDelivered_ = runtime().method("framesDelivered", 0);
};

} // namespace

ServiceControl &serviceControl()
{
    static ManagedServiceControl control;
    return control;
}

namespace managed {

bool threadIsAttached()
{
    return runtime().extra.domainGet() != nullptr;
}

void collectGarbage()
{
    runtime().invoke(runtime().collect, nullptr);
}

std::int64_t fullCollections()
{
    return runtime().extra.gcCollectionCount(runtime().extra.gcMaxGeneration());
}

} // namespace managed
