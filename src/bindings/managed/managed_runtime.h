// What each managed runtime supplies to the shared managed binding
// (managed_binding.cpp): the Mono binding (bindings/mono) on Linux, the .NET
// Framework 4 binding (bindings/clr) on Windows. Exactly one is linked. The
// core decides the order of the set-up and how each call goes through the
// bridge's table; a runtime says only how it does each step.
#pragma once

namespace dunvarre::managed::runtime {

// Finds the folder this library was loaded from and checks that the service's
// assembly lies there as a readable file that is a sound managed assembly
// (assembly_headers.h) and the bridge (operations.h) as the very one built
// with this library (own_bridge.h); keeps the bridge's path for bind().
// Nothing of the runtime is loaded yet.
[[nodiscard]] bool findAssemblies();

// Joins the runtime the process runs already (a managed host), or loads and
// starts one of runtimeVersion. False when none can be had; then nothing of
// a runtime was started, and what was loaded only to look is unloaded again.
[[nodiscard]] bool enter();

// Runs the bridge's Bind in the runtime with the table's address as decimal
// text: true when it answered 1.
[[nodiscard]] bool bind(const char *tableAddress);

// Whether this process may reach the runtime at all now (not, on Mono, in
// the child of a fork of a process that had made its first call, wherever in
// that call the fork landed). Each entry point asks first, before any lock.
[[nodiscard]] bool reachable();

// Brackets one entry point's call on the calling thread: the set-up if it is
// still to come, and the call through the table. enterRuntime() comes after
// the set-up, right before the call. What it keeps is the runtime's own: the
// caller's cancellation state and application domain on Mono, nothing on the
// .NET Framework.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

    void enterRuntime();

private:
    void *saved_ = nullptr;
    int state_ = 0;
};

} // namespace dunvarre::managed::runtime
