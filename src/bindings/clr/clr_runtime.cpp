// The .NET Framework 4 side of the managed binding (managed_runtime.h) on
// Windows: the service hosted in the host's own process by the .NET
// Framework 4 runtime, reached through its hosting API.
//
// mscoree.dll is loaded from the system folder on the first call
// (Dunvarre.dll does not import it, so it loads on a machine without .NET),
// and the v4 runtime already loaded in the process is joined (a managed host
// calling through P/Invoke), or v4.0.30319 is loaded and started. Never a
// second runtime, and none is ever stopped. The bridge runs in the default
// application domain.
#include "managed_runtime.h"

#include "assembly_headers.h"
#include "clr_hosting.h"
#include "operations.h"
#include "own_bridge.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace dunvarre::managed::runtime {
namespace {

// Wide characters of the longest path Windows has, terminator included.
constexpr DWORD longestPath = 32768;

constexpr auto bridgeAssembly = clr::widened(managed::bridgeAssembly);
constexpr auto bridgeType = clr::widened(managed::bridgeType);
constexpr auto bridgeMethod = clr::widened(managed::bridgeMethod);
constexpr auto serviceAssembly = clr::widened(managed::serviceAssembly);

// `first` (its first `firstLength` characters) followed by `second`, into
// `path`; false when it does not fit.
bool joined(const wchar_t *first, std::size_t firstLength, const wchar_t *second,
            wchar_t (&path)[longestPath])
{
    const std::size_t secondLength = std::wcslen(second);
    if (firstLength + secondLength >= longestPath)
        return false;
    std::wmemmove(path, first, firstLength);
    std::wmemcpy(path + firstLength, second, secondLength + 1);
    return true;
}

// The length of the folder this DLL was loaded from, separator included, at
// the start of `path` (which then holds the DLL's full path); 0 when the
// loader cannot say or the path does not fit.
std::size_t libraryFolder(wchar_t (&path)[longestPath])
{
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&libraryFolder), &self) == 0)
        return 0;
    const DWORD length = GetModuleFileNameW(self, path, longestPath);
    if (length == 0 || length >= longestPath) // 0 on failure, the whole buffer when cut short
        return 0;
    std::size_t folder = length;
    while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/')
        --folder;
    return folder;
}

// `path` as CreateFileW opens it at any length: a path of MAX_PATH characters
// or more gets the \\?\ prefix (\\?\UNC\ for a share), which lifts the limit
// in a process that is not long-path aware. False when it does not fit.
bool openablePath(const wchar_t *path, wchar_t (&openable)[longestPath])
{
    if (std::wcslen(path) < MAX_PATH || std::wcsncmp(path, L"\\\\?\\", 4) == 0)
        return joined(path, std::wcslen(path), L"", openable);
    if (std::wcsncmp(path, L"\\\\", 2) == 0)
        return joined(L"\\\\?\\UNC", 7, path + 1, openable);
    return joined(L"\\\\?\\", 4, path, openable);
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

// Whether the .NET Framework loads an assembly of `platform` into this
// process: AnyCPU into any, x86 into a 32-bit one, x64 into a 64-bit one; it
// refuses the others (BadImageFormatException), which the library finds out
// here, before the runtime starts. (Wine's runtime, Mono, loads an x86
// assembly into a 64-bit process all the same.)
bool loadsInThisProcess(managed::AssemblyPlatform platform)
{
    constexpr managed::AssemblyPlatform processPlatform =
        sizeof(void *) == 8 ? managed::AssemblyPlatform::x64 : managed::AssemblyPlatform::x86;
    return platform == managed::AssemblyPlatform::anyCpu || platform == processPlatform;
}

// Whether the file is a sound assembly (assembly_headers.h) of a platform
// this process loads, as Oskelin.dll must be. The bridge needs only to be the
// library's own (own_bridge.h): it is built for AnyCPU.
bool isLoadableService(void *file, std::uint64_t fileSize, managed::ReadAt readAt)
{
    return loadsInThisProcess(
        managed::assemblyPlatform(file, fileSize, readAt, managed::AssemblyCheck::whole));
}

// Whether `path` names a file (not a folder or a device) this process can
// read whose bytes pass `check` (a managed assembly it can load, or the
// library's own bridge). Opened shared every way: the runtime may hold it
// open already.
bool assemblyFile(const wchar_t *path, managed::FileCheck check, wchar_t (&scratch)[longestPath])
{
    if (!openablePath(path, scratch))
        return false;
    HANDLE file =
        CreateFileW(scratch, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    const bool assembly = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
                          check(&file, static_cast<std::uint64_t>(size.QuadPart), readAt);
    CloseHandle(file);
    return assembly;
}

// What the set-up keeps between its steps: too large for a host thread's
// stack, and only ever used under the set-up's lock. All zero, so it takes no
// room in the file (.bss).
struct SetUp {
    wchar_t library[longestPath];
    wchar_t bridge[longestPath];
    wchar_t service[longestPath];
    wchar_t scratch[longestPath];
    ICLRRuntimeHost *host;
};
constinit SetUp setUp{};

} // namespace

bool findAssemblies()
{
    const std::size_t folder = libraryFolder(setUp.library);
    return folder != 0 && joined(setUp.library, folder, bridgeAssembly.text, setUp.bridge) &&
           joined(setUp.library, folder, serviceAssembly.text, setUp.service) &&
           assemblyFile(setUp.bridge, managed::isOwnBridge, setUp.scratch) &&
           assemblyFile(setUp.service, isLoadableService, setUp.scratch);
}

bool enter()
{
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
    clr::Held<ICLRRuntimeHost> host(clr::runtimeHost(createInstance));
    if (host.get() == nullptr)
        return false;
    // Windows answers S_OK, or S_FALSE when the runtime runs already (a
    // managed host). Wine's mscoree implements Start() as a stub that answers
    // E_NOTIMPL and starts its runtime on the first ExecuteInDefaultAppDomain
    // instead: that answer is no failure.
    const HRESULT started = host->Start();
    if (started != S_OK && started != S_FALSE && started != E_NOTIMPL)
        return false;
    setUp.host = host.release();
    return true;
}

bool bind(const char *tableAddress)
{
    const clr::Held<ICLRRuntimeHost> host(setUp.host);
    setUp.host = nullptr;
    wchar_t address[24];
    if (std::mbstowcs(address, tableAddress, sizeof address / sizeof address[0]) >=
        sizeof address / sizeof address[0])
        return false;
    DWORD bound = 0;
    return host->ExecuteInDefaultAppDomain(setUp.bridge, bridgeType.text, bridgeMethod.text,
                                           address, &bound) == S_OK &&
           bound == 1;
}

// Every thread of the process may call into the runtime: the hosting API
// attaches it, and nothing needs keeping around a call.
bool reachable()
{
    return true;
}

CallScope::CallScope() = default;
CallScope::~CallScope() = default;
void CallScope::enterRuntime()
{
}

} // namespace dunvarre::managed::runtime
