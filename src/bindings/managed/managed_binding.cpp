// Binding to the managed capture service vantel.Oskelin (assembly Oskelin,
// version 1.0.0.0) in the host's own process, the same for both runtimes
// that host it (managed_runtime.h): the library's managed bridge
// (Dunvarre.Bridge.dll, bridge/) fills a table of four native-callable thunks
// once (operations.h), and from then on each entry point is one call through
// it on the caller's thread, with compiled, type-checked managed calls behind
// it.
//
// The runtime is reached on the first call of an entry point, never at load.
// The set-up checks, in this order, what can be checked before any runtime
// starts (the two assemblies beside the library, by their headers), then
// joins or starts the runtime, then runs Bind. The bridge and Oskelin.dll are
// found beside the library only, never through the current directory, a
// search path or a setting: whoever controls those must not choose code that
// runs in the host.
//
// Every way in which the service cannot be reached (no runtime, no assembly,
// an assembly that is not the service, a managed exception) comes back as
// `false`, which the entry points turn into init() == 0 or drop. The binding
// uses no C++ exceptions and allocates nothing of its own.
#include "service.h"

#include "managed_runtime.h"
#include "operations.h"
#include "set_up_lock.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>

namespace dunvarre::service {
namespace {

namespace runtime = managed::runtime;

// `address` as unsigned decimal text, as the bridge parses it.
bool decimal(const void *address, char (&text)[24])
{
    const auto [end, error] =
        std::to_chars(text, text + sizeof text - 1, reinterpret_cast<std::uintptr_t>(address));
    if (error != std::errc{})
        return false;
    *end = '\0';
    return true;
}

// False, with the table empty, when the service cannot be reached.
bool setUp(managed::Operations &table)
{
    if (!runtime::findAssemblies() || !runtime::enter())
        return false;
    table = {};
    char address[24];
    return decimal(&table, address) && runtime::bind(address) && table.filled();
}

// Set up once, on the first call that succeeds in it; a call that fails
// leaves nothing kept, and the next call tries again (which failures a
// runtime remembers is its own: a wrong assembly it has loaded stays loaded).
// The runtime is never shut down: it cannot start again in the same process,
// and the capture thread may still run while the process exits; the table is
// never destroyed for the same reason. The lock guards the set-up only: once
// it has succeeded, no call takes it (a stop waiting for a delivery that
// calls back in must not wait for a lock that the stop holds).
const managed::Operations *operations()
{
    static constinit managed::Operations table{};
    static constinit std::atomic<const managed::Operations *> ready{nullptr};
    static constinit managed::SetUpLock settingUp;
    if (const managed::Operations *set = ready.load(std::memory_order_acquire))
        return set;
    const std::lock_guard lock(settingUp);
    if (ready.load(std::memory_order_relaxed) == nullptr && setUp(table))
        ready.store(&table, std::memory_order_release);
    return ready.load(std::memory_order_relaxed);
}

// One operation of the service: one call through the bridge's table, the
// thunk answering 1 for success.
template <typename Call>
bool withService(Call call)
{
    runtime::CallScope scope;
    if (!runtime::reachable())
        return false;
    const managed::Operations *table = operations();
    if (table == nullptr)
        return false;
    scope.enterRuntime();
    return call(*table) == 1;
}

} // namespace

bool setProcessFrameCallback(std::intptr_t relayAddress)
{
    return withService([relayAddress](const managed::Operations &table) {
        return table.setProcessFrameCallback(relayAddress);
    });
}

bool startCapture()
{
    return withService([](const managed::Operations &table) { return table.startCapture(); });
}

bool stopCapture()
{
    return withService([](const managed::Operations &table) { return table.stopCapture(); });
}

bool shutdown()
{
    return withService([](const managed::Operations &table) { return table.shutdown(); });
}

} // namespace dunvarre::service
