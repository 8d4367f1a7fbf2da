// Binding to the managed capture service vantel.Oskelin (assembly Oskelin,
// version 1.0.0.0) on Windows, hosted in the host's own process by the .NET
// Framework 4 runtime.
//
// The runtime is found on the first call of an entry point, never at load:
// mscoree.dll is loaded from the system folder then (Dunvarre.dll does not
// import it, so it loads on a machine without .NET), and the v4 runtime
// already loaded in the process is joined (a managed host calling through
// P/Invoke), or v4.0.30319 is loaded and started. Never a second runtime,
// and none is ever stopped.
//
// The library's managed bridge, Dunvarre.Bridge.dll, then runs once in the
// default application domain and fills a table of four function pointers
// (managed_operations.h); from then on each entry point is one call through
// it, on the caller's thread. The bridge and Oskelin.dll are found beside
// Dunvarre.dll only, never through the current directory or PATH: whoever
// controls those must not choose code that runs in the host. Both must be
// there, with a managed assembly's headers, before anything of the runtime
// is loaded, so a set-up that cannot succeed starts none.
//
// Every way in which the service cannot be reached (no mscoree.dll, no v4
// runtime, no bridge or assembly, a failing HRESULT, a managed exception, a
// service of another version) comes back as `false`, which the entry points
// turn into init() == 0 or drop. The binding uses no C++ exceptions and
// allocates nothing.
#include "service.h"

#include "assembly_headers.h"
#include "clr_hosting.h"
#include "managed_operations.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dunvarre::service {
namespace {

// Wide characters of the longest path Windows has, terminator included.
constexpr DWORD longestPath = 32768;

template <std::size_t length>
struct WideText {
    wchar_t text[length]{};
};

// An ASCII literal as a wide one, at compile time.
template <std::size_t length>
constexpr WideText<length> widened(const char (&ascii)[length])
{
    WideText<length> wide;
    for (std::size_t i = 0; i < length; ++i)
        wide.text[i] = static_cast<wchar_t>(ascii[i]);
    return wide;
}

constexpr auto bridgeAssembly = widened(managed::bridgeAssembly);
constexpr auto bridgeType = widened(managed::bridgeType);
constexpr auto bridgeMethod = widened(managed::bridgeMethod);
constexpr wchar_t serviceAssembly[] = L"Oskelin.dll";

// The length of the folder this DLL was loaded from, separator included, at
// the start of `path` (which holds the DLL's full path); 0 when the loader
// cannot say or the path does not fit.
DWORD libraryFolder(wchar_t (&path)[longestPath])
{
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&libraryFolder), &self) == 0)
        return 0;
    const DWORD length = GetModuleFileNameW(self, path, longestPath);
    if (length == 0 || length >= longestPath) // 0 on failure, the whole buffer when cut short
        return 0;
    DWORD folder = length;
    while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/')
        --folder;
    return folder;
}

// `folder` (its first `folderLength` characters) followed by `name`, into
// `path`; false when it does not fit.
bool besideLibrary(const wchar_t *folder, DWORD folderLength, const wchar_t *name,
                   wchar_t (&path)[longestPath])
{
    DWORD length = 0;
    for (; length < folderLength; ++length)
        path[length] = folder[length];
    for (const wchar_t *rest = name; *rest != L'\0'; ++rest) {
        if (length + 1 >= longestPath)
            return false;
        path[length++] = *rest;
    }
    path[length] = L'\0';
    return true;
}

bool startsWith(const wchar_t *text, const wchar_t *prefix)
{
    for (; *prefix != L'\0'; ++text, ++prefix)
        if (*text != *prefix)
            return false;
    return true;
}

// `path` as CreateFileW opens it at any length: a path of MAX_PATH characters
// or more gets the \\?\ prefix (\\?\UNC\ for a share), which lifts the limit
// in a process that is not long-path aware. False when it does not fit.
bool openablePath(const wchar_t *path, wchar_t (&openable)[longestPath])
{
    DWORD length = 0;
    while (path[length] != L'\0')
        ++length;
    if (length < MAX_PATH || startsWith(path, L"\\\\?\\"))
        return besideLibrary(path, length, L"", openable);
    if (startsWith(path, L"\\\\"))
        return besideLibrary(L"\\\\?\\UNC", 7, path + 1, openable);
    return besideLibrary(L"\\\\?\\", 4, path, openable);
}

// Reads `size` bytes at `offset` of the open file `file` (a HANDLE *).
bool readAt(void *file, std::uint64_t offset, void *buffer, std::size_t size)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return size <= MAXDWORD &&
           ReadFile(*static_cast<HANDLE *>(file), buffer, static_cast<DWORD>(size), &read, &at) &&
           read == size;
}

// Whether `path` names a file (not a folder or a device) this process can
// read that has a managed assembly's headers (assembly_headers.h): a file
// the runtime would refuse fails the set-up before it starts. Opened shared
// every way: the runtime may hold it open already.
bool assemblyFile(const wchar_t *path, wchar_t (&scratch)[longestPath])
{
    if (!openablePath(path, scratch))
        return false;
    HANDLE file =
        CreateFileW(scratch, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    const bool assembly =
        GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
        managed::hasAssemblyHeaders(&file, static_cast<std::uint64_t>(size.QuadPart), readAt);
    CloseHandle(file);
    return assembly;
}

// `value` in decimal, as the bridge reads the table's address.
void decimal(std::uintptr_t value, wchar_t (&text)[24])
{
    wchar_t reversed[24];
    int digits = 0;
    do {
        reversed[digits++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < digits; ++i)
        text[i] = reversed[digits - 1 - i];
    text[digits] = L'\0';
}

// The paths the set-up builds: too large for a host thread's stack, and only
// ever used under the set-up's lock. All zero, so they take no room in the
// file (.bss).
struct SetUpPaths {
    wchar_t library[longestPath];
    wchar_t bridge[longestPath];
    wchar_t service[longestPath];
    wchar_t scratch[longestPath];
};

// The table the bridge fills, and the set-up that has it filled. Only the
// set-up writes it, under the set-up's lock; the entry points read it once
// it is published.
class ManagedService {
public:
    // False when the service cannot be reached; then nothing is kept, and
    // if the bridge or the service's assembly is missing, nothing of the
    // runtime was loaded.
    bool setUp(SetUpPaths &paths)
    {
        const DWORD folder = libraryFolder(paths.library);
        if (folder == 0 ||
            !besideLibrary(paths.library, folder, bridgeAssembly.text, paths.bridge) ||
            !besideLibrary(paths.library, folder, serviceAssembly, paths.service) ||
            !assemblyFile(paths.bridge, paths.scratch) ||
            !assemblyFile(paths.service, paths.scratch))
            return false;

        const HMODULE hosting = clr::loadHostingLibrary();
        if (hosting == nullptr)
            return false;
        const clr::CreateInstance createInstance = clr::createInstanceOf(hosting);
        if (createInstance == nullptr) {
            // An mscoree.dll older than .NET Framework 4: nothing was loaded through it.
            FreeLibrary(hosting);
            return false;
        }
        // From here mscoree.dll stays loaded: a runtime may be loaded through it.
        const clr::Held<clr::RuntimeHost> host(clr::runtimeHost(createInstance));
        if (host.get() == nullptr)
            return false;
        // Windows answers S_OK, or S_FALSE when the runtime runs already (a
        // managed host). Wine's mscoree implements Start() as a stub that
        // answers E_NOTIMPL and starts its runtime on the first
        // ExecuteInDefaultAppDomain instead: that answer is no failure.
        const HRESULT started = host->Start();
        if (started != S_OK && started != S_FALSE && started != E_NOTIMPL)
            return false;

        operations_ = {};
        wchar_t tableAddress[24];
        decimal(reinterpret_cast<std::uintptr_t>(&operations_), tableAddress);
        DWORD bound = 0;
        return host->ExecuteInDefaultAppDomain(paths.bridge, bridgeType.text, bridgeMethod.text,
                                               tableAddress, &bound) == S_OK &&
               bound == 1 && operations_.filled();
    }

    const managed::Operations &operations() const { return operations_; }

private:
    managed::Operations operations_{};
};

// Set up once, on the first call that succeeds in it; a call that fails
// leaves nothing kept, and the next call tries again. Never destroyed: the
// runtime's capture thread may still call through the relay while the
// process exits. The lock guards the set-up only: once it has succeeded, no
// call takes it (a stop waiting for a delivery that calls back in must not
// wait for a lock that the stop holds). A slim reader/writer lock, which is
// constant-initialised and needs nothing but kernel32.
const managed::Operations *operations()
{
    static constinit ManagedService service;
    static constinit SetUpPaths paths{};
    static constinit std::atomic<const managed::Operations *> ready{nullptr};
    static constinit SRWLOCK settingUp = SRWLOCK_INIT;
    if (const managed::Operations *set = ready.load(std::memory_order_acquire))
        return set;
    AcquireSRWLockExclusive(&settingUp);
    if (ready.load(std::memory_order_relaxed) == nullptr && service.setUp(paths))
        ready.store(&service.operations(), std::memory_order_release);
    ReleaseSRWLockExclusive(&settingUp);
    return ready.load(std::memory_order_relaxed);
}

// One operation of the service: one call through the bridge's table.
template <typename Operation>
bool withService(Operation operation)
{
    const managed::Operations *table = operations();
    return table != nullptr && operation(*table) == 1;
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
