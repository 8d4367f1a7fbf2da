// The control bridge bound in the Mono runtime that Dunvarre started (or
// found), through the control's own client of it (support/mono_client.h),
// as the library runs its own bridge (support/managed_control.h); and what
// the Mono-only tests read of that runtime directly (support/mono_control.h).
#include "mono_client.h"
#include "mono_control.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace managed {
namespace {

MonoClient &runtime()
{
    static MonoClient *const instance = new MonoClient; // never torn down, like the runtime
    return *instance;
}

} // namespace

void bindControlBridge(ControlTable &table)
{
    MonoClient &client = runtime();
    mono::Method *bind = client.method(
        client.classIn(DUNVARRE_CONTROL_BRIDGE, "Dunvarre.Tests", "ControlBridge"), "Bind", 1);
    const std::string address = std::to_string(reinterpret_cast<std::uintptr_t>(&table));
    void *arguments[] = {client.api.stringNew(client.domain, address.c_str())};
    if (client.unbox<std::int32_t>(client.invoke(bind, arguments)) != 1)
        throw std::runtime_error("the control bridge did not bind");
}

bool threadIsAttached()
{
    return runtime().extra.domainGet() != nullptr;
}

std::int64_t fullCollections()
{
    return runtime().extra.gcCollectionCount(runtime().extra.gcMaxGeneration());
}

void collectUntilFinalized()
{
    static mono::Method *const waitForPendingFinalizers =
        runtime().method(runtime().corlibClass("System", "GC"), "WaitForPendingFinalizers", 0);
    collectGarbage();
    runtime().invoke(waitForPendingFinalizers, nullptr);
    collectGarbage();
}

std::uint32_t watchThisThread()
{
    return runtime().extra.weakHandleNew(runtime().extra.threadCurrent(), 1);
}

bool stillThere(std::uint32_t watch)
{
    runtime().api.jitThreadAttach(runtime().domain);
    return runtime().extra.handleTarget(watch) != nullptr;
}

void endWatch(std::uint32_t watch)
{
    runtime().extra.handleFree(watch);
}

} // namespace managed
