// The few functions of the Mono embedding interface that the managed binding
// calls, declared here instead of taken from Mono's headers: the runtime is
// found while the process runs, so the library builds and loads without Mono.
// The tests' control of the managed service reaches the same runtime through
// the same table.
#pragma once

#include <dlfcn.h>

#include <cstdint>

namespace dunvarre::mono {

// The runtime's objects, only ever handled by pointer.
struct Domain;
struct Assembly;
struct Image;
struct Class;
struct Method;
struct Object;

// How the runtime hands over each message of its log (mono_trace_set_log_handler).
using LogHandler = void (*)(const char *domain, const char *level, const char *message,
                            std::int32_t fatal, void *data);

struct Embedding {
    Domain *(*getRootDomain)();
    void (*setSignalChaining)(std::int32_t chain);
    // One option of the runtime's MONO_DEBUG list, before it starts; not
    // every build exports it (then null).
    std::int32_t (*parseDebugOption)(const char *option);
    // Where the runtime's log messages go instead of standard output; optional.
    void (*traceSetLogHandler)(LogHandler handler, void *data);
    // The directory the runtime's class library lies under (null until set),
    // and setting it as the runtime does on start when the host set none.
    const char *(*assemblyRootDirectory)();
    void (*setRootDirectory)();
    void (*configParse)(const char *file);
    Domain *(*jitInitVersion)(const char *domainName, const char *runtimeVersion);
    void (*domainSetConfig)(Domain *domain, const char *baseDirectory, const char *configFile);
    // Attaches the calling thread if need be and moves it into `domain`;
    // returns the domain it was in before, or null (not attached, or there).
    Domain *(*jitThreadAttach)(Domain *domain);
    // Moves the calling thread into `domain`.
    std::int32_t (*domainSet)(Domain *domain, std::int32_t force);
    Assembly *(*domainAssemblyOpen)(Domain *domain, const char *path);
    Image *(*assemblyGetImage)(Assembly *assembly);
    Class *(*classFromName)(Image *image, const char *nameSpace, const char *name);
    Method *(*classGetMethodFromName)(Class *klass, const char *name, int parameterCount);
    // A managed string (System.String) in `domain`, made from UTF-8 text.
    Object *(*stringNew)(Domain *domain, const char *text);
    // Always with `exception`: a managed throw with none ends the process.
    Object *(*runtimeInvoke)(Method *method, void *object, void **arguments, Object **exception);
    // The value inside a boxed value type (what runtimeInvoke returns for one).
    void *(*objectUnbox)(Object *boxed);
};

// Looks `name` up in `scope` (a dlopen handle) as a function.
template <typename Function>
bool lookUp(void *scope, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(scope, name));
    return function != nullptr;
}

// A handle on the process's Mono runtime (null when it has none), and
// whether finding it opened the runtime library (loaded it, or took one more
// reference on a copy loaded already), so that a caller that then starts
// nothing can close it again and leave the process as it was.
struct Scope {
    void *handle = nullptr;
    bool loaded = false;
};

// The `mono` executable carries the runtime itself, and a host may have
// linked or loaded it globally: then its functions are already in the global
// scope, and a second copy of the runtime library must not be loaded beside
// them. Otherwise the runtime library is loaded now, into the global scope
// (parts of Mono's class library resolve the runtime's symbols there). An
// already loaded local copy is the one dlopen returns, promoted to global.
inline Scope runtimeScope()
{
    void *globalScope = dlopen(nullptr, RTLD_NOW);
    void *probe = nullptr;
    if (globalScope != nullptr && lookUp(globalScope, "mono_get_root_domain", probe))
        return {globalScope, false};
    void *runtime = dlopen("libmonosgen-2.0.so.1", RTLD_NOW | RTLD_GLOBAL);
    return {runtime, runtime != nullptr};
}

// False when the runtime in `scope` lacks one of the functions.
inline bool resolve(void *scope, Embedding &api)
{
    lookUp(scope, "mini_parse_debug_option", api.parseDebugOption);      // optional
    lookUp(scope, "mono_trace_set_log_handler", api.traceSetLogHandler); // optional
    return lookUp(scope, "mono_get_root_domain", api.getRootDomain) &&
           lookUp(scope, "mono_set_signal_chaining", api.setSignalChaining) &&
           lookUp(scope, "mono_assembly_getrootdir", api.assemblyRootDirectory) &&
           lookUp(scope, "mono_set_rootdir", api.setRootDirectory) &&
           lookUp(scope, "mono_config_parse", api.configParse) &&
           lookUp(scope, "mono_jit_init_version", api.jitInitVersion) &&
           lookUp(scope, "mono_domain_set_config", api.domainSetConfig) &&
           lookUp(scope, "mono_jit_thread_attach", api.jitThreadAttach) &&
           lookUp(scope, "mono_domain_set", api.domainSet) &&
           lookUp(scope, "mono_domain_assembly_open", api.domainAssemblyOpen) &&
           lookUp(scope, "mono_assembly_get_image", api.assemblyGetImage) &&
           lookUp(scope, "mono_class_from_name", api.classFromName) &&
           lookUp(scope, "mono_class_get_method_from_name", api.classGetMethodFromName) &&
           lookUp(scope, "mono_string_new", api.stringNew) &&
           lookUp(scope, "mono_runtime_invoke", api.runtimeInvoke) &&
           lookUp(scope, "mono_object_unbox", api.objectUnbox);
}

} // namespace dunvarre::mono
