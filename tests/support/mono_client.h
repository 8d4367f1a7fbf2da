// A client of the Mono runtime that Dunvarre started (or found) in this
// process: the tests' control of the managed service and the managed
// benchmarks call managed code through it, with the binding's own table of
// Mono functions. It uses the runtime that Dunvarre itself started on a first
// entry point call, so that Dunvarre's own start is what every process goes
// through.
#pragma once

#include "dunvarre.h"
#include "mono_api.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace managed {

namespace mono = dunvarre::mono;

class MonoClient {
public:
    // The functions a client needs beyond the binding's own.
    struct Extra {
        // The calling thread's domain (null when not attached).
        mono::Domain *(*domainGet)();
        mono::Image *(*corlibImage)();
        int (*gcMaxGeneration)();
        int (*gcCollectionCount)(int generation);
        mono::Class *(*objectGetClass)(mono::Object *object);
        std::int32_t (*classIsSubclassOf)(mono::Class *klass, mono::Class *parent,
                                          std::int32_t checkInterfaces);
        char *(*stringToUtf8)(mono::Object *string);
        void (*free)(void *memory);
        // The calling thread's System.Threading.Thread (attached threads only).
        mono::Object *(*threadCurrent)();
        // Weak GC handles: the target, or null once the object is gone.
        std::uint32_t (*weakHandleNew)(mono::Object *object, std::int32_t trackResurrection);
        mono::Object *(*handleTarget)(std::uint32_t handle);
        void (*handleFree)(std::uint32_t handle);
    };

    MonoClient()
    {
        startThroughDunvarre();
        void *scope = mono::runtimeScope().handle;
        if (scope == nullptr || !mono::resolve(scope, api) ||
            !mono::lookUp(scope, "mono_domain_get", extra.domainGet) ||
            !mono::lookUp(scope, "mono_get_corlib", extra.corlibImage) ||
            !mono::lookUp(scope, "mono_gc_max_generation", extra.gcMaxGeneration) ||
            !mono::lookUp(scope, "mono_gc_collection_count", extra.gcCollectionCount) ||
            !mono::lookUp(scope, "mono_object_get_class", extra.objectGetClass) ||
            !mono::lookUp(scope, "mono_class_is_subclass_of", extra.classIsSubclassOf) ||
            !mono::lookUp(scope, "mono_string_to_utf8", extra.stringToUtf8) ||
            !mono::lookUp(scope, "mono_free", extra.free) ||
            !mono::lookUp(scope, "mono_thread_current", extra.threadCurrent) ||
            !mono::lookUp(scope, "mono_gchandle_new_weakref", extra.weakHandleNew) ||
            !mono::lookUp(scope, "mono_gchandle_get_target", extra.handleTarget) ||
            !mono::lookUp(scope, "mono_gchandle_free", extra.handleFree))
            throw std::runtime_error("no Mono runtime in this process");
        domain = api.getRootDomain();
        if (domain == nullptr)
            throw std::runtime_error("Dunvarre did not start the Mono runtime");
        api.jitThreadAttach(domain);
        controlClass = classIn(OSKELIN_CONTROL_ASSEMBLY, "vantel", "OskelinControl");
        argumentException = corlibClass("System", "ArgumentException");
        exceptionMessage = method(corlibClass("System", "Exception"), "get_Message", 0);
    }

    // A method of the managed service's control surface, vantel.OskelinControl
    // (the test-only assembly OskelinControl.dll, beside Oskelin.dll).
    mono::Method *control(const char *name, int parameterCount)
    {
        return method(controlClass, name, parameterCount);
    }

    // The class `nameSpace.name` of the assembly at `path` (loaded now, or
    // the one of that name the domain has loaded already).
    mono::Class *classIn(const char *path, const char *nameSpace, const char *name)
    {
        mono::Assembly *assembly = api.domainAssemblyOpen(domain, path);
        if (assembly == nullptr)
            throw std::runtime_error(std::string("cannot load ") + path);
        return found(api.classFromName(api.assemblyGetImage(assembly), nameSpace, name), name);
    }

    mono::Class *corlibClass(const char *nameSpace, const char *name)
    {
        return found(api.classFromName(extra.corlibImage(), nameSpace, name), name);
    }

    mono::Method *method(mono::Class *klass, const char *name, int parameterCount)
    {
        return found(api.classGetMethodFromName(klass, name, parameterCount), name);
    }

    // A static method, on the calling thread, attached first. A managed
    // exception comes out as a C++ one with its message: an
    // ArgumentException (the control's refusal of a value) as
    // std::invalid_argument, any other as std::runtime_error.
    mono::Object *invoke(mono::Method *method, void **arguments)
    {
        api.jitThreadAttach(domain);
        mono::Object *exception = nullptr;
        mono::Object *result = api.runtimeInvoke(method, nullptr, arguments, &exception);
        if (exception == nullptr)
            return result;
        const std::string message = messageOf(exception);
        if (extra.classIsSubclassOf(extra.objectGetClass(exception), argumentException, 0) != 0)
            throw std::invalid_argument(message);
        throw std::runtime_error(message);
    }

    template <typename T>
    T unbox(mono::Object *boxed)
    {
        T value;
        std::memcpy(&value, api.objectUnbox(boxed), sizeof value);
        return value;
    }

    mono::Embedding api{};
    Extra extra{};
    mono::Domain *domain = nullptr;
    mono::Class *controlClass = nullptr;

private:
    std::string messageOf(mono::Object *exception)
    {
        mono::Object *ignored = nullptr;
        mono::Object *text = api.runtimeInvoke(exceptionMessage, exception, nullptr, &ignored);
        if (text == nullptr || ignored != nullptr)
            return "a managed method raised an exception";
        char *utf8 = extra.stringToUtf8(text);
        std::string message = utf8 != nullptr ? utf8 : "";
        extra.free(utf8);
        return message;
    }

    mono::Class *argumentException = nullptr;
    mono::Method *exceptionMessage = nullptr;

    template <typename T>
    static T *found(T *what, const char *name)
    {
        if (what == nullptr)
            throw std::runtime_error(std::string("no managed class or method ") + name);
        return what;
    }

    // Unless the runtime runs already, a harmless entry point call:
    // Dunvarre finds or starts the runtime. The library may be linked into
    // the program or loaded by it later; either way the loader hands out the
    // one copy. (With capture running the call would not be harmless, and
    // the runtime has started.)
    static void startThroughDunvarre()
    {
        if (void *loaded = dlopen("libmonosgen-2.0.so.1", RTLD_NOW | RTLD_NOLOAD)) {
            mono::Domain *(*rootDomain)() = nullptr;
            const bool running =
                mono::lookUp(loaded, "mono_get_root_domain", rootDomain) && rootDomain() != nullptr;
            dlclose(loaded);
            if (running)
                return;
        }
        void *dunvarre = dlopen("libDunvarre.so.1", RTLD_NOW);
        if (dunvarre == nullptr)
            throw std::runtime_error(dlerror());
        auto stop = reinterpret_cast<DunvarreStopCaptureFunction>(dlsym(dunvarre, "stopCapture"));
        if (stop == nullptr)
            throw std::runtime_error("no stopCapture in libDunvarre.so.1");
        stop();
    }
};

} // namespace managed
