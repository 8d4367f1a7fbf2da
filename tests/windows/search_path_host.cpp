// A host that loads Dunvarre.dll from a folder of its own, not the program's
// (a plug-in folder): the loader then looks for the DLL it imports,
// OskelinNative.dll, in the program's folder and the system's, not beside
// Dunvarre.dll, unless told to.
//
//   dunvarre-search-path-host <mode> <exit status>
//
//   plain               LoadLibraryW by full path fails with error 126
//                       (ERROR_MOD_NOT_FOUND): the service DLL is not found;
//   altered-search-path LoadLibraryExW with LOAD_WITH_ALTERED_SEARCH_PATH;
//   dll-load-dir        LoadLibraryExW with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
//                       LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
//   set-dll-directory   SetDllDirectoryW(folder), then LoadLibraryW by name,
//                       as a C# DllImport("Dunvarre.dll") then finds it.
// The last three load it, init returns 1 and frames arrive. The program sits
// in <dir>/host, the two DLLs in <dir>/plugins.
#include "status_host.h"

#include "dunvarre.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

const char *const statusHost::name = "search_path_host";

namespace {

using statusHost::fail;
using statusHost::find;

std::atomic<int> frames{0};

void DUNVARRE_CALL onFrame(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    frames.fetch_add(1);
}

// <dir>\plugins, from this program's <dir>\host\<name>.exe.
std::wstring pluginFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length > 0 && length < MAX_PATH ? length : 0);
    for (int up = 0; up < 2; ++up) {
        const auto slash = folder.rfind(L'\\');
        if (slash == std::wstring::npos)
            fail(100, "cannot find this program's folder");
        folder.resize(slash);
    }
    return folder + L"\\plugins";
}

HMODULE load(const char *mode, const std::wstring &folder)
{
    const std::wstring path = folder + L"\\Dunvarre.dll";
    if (std::strcmp(mode, "plain") == 0)
        return LoadLibraryW(path.c_str());
    if (std::strcmp(mode, "altered-search-path") == 0)
        return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (std::strcmp(mode, "dll-load-dir") == 0)
        return LoadLibraryExW(path.c_str(), nullptr,
                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (std::strcmp(mode, "set-dll-directory") == 0) {
        if (!SetDllDirectoryW(folder.c_str()))
            fail(100, "SetDllDirectoryW failed");
        return LoadLibraryW(L"Dunvarre.dll");
    }
    fail(100, "unknown mode");
}

} // namespace

int main(int argc, char **argv)
{
    using namespace std::chrono_literals;
    if (argc != 3)
        fail(100, "usage: dunvarre-search-path-host <mode> <exit status>");
    const std::wstring folder = pluginFolder();
    if (GetFileAttributesW((folder + L"\\OskelinNative.dll").c_str()) == INVALID_FILE_ATTRIBUTES)
        fail(100, "no OskelinNative.dll in the plug-in folder");
    const HMODULE library = load(argv[1], folder);
    const DWORD error = GetLastError();

    if (std::strcmp(argv[1], "plain") == 0) {
        if (library != nullptr)
            fail(101, "LoadLibraryW found the service DLL beside Dunvarre.dll");
        if (error != ERROR_MOD_NOT_FOUND)
            fail(102, "LoadLibraryW failed, but not with error 126");
        return std::atoi(argv[2]);
    }
    if (library == nullptr)
        fail(103, "Dunvarre.dll did not load");
    find<DunvarreSetFrameArrivedCallbackFunction>(library, "setFrameArrivedCallback")(onFrame);
    if (find<DunvarreInitFunction>(library, "init")() != 1)
        fail(104, "init returned 0");
    find<DunvarreStartCaptureFunction>(library, "startCapture")();
    if (!statusHost::framesReach(frames, 2, 5s))
        fail(105, "no frames");
    find<DunvarreStopCaptureFunction>(library, "stopCapture")();
    return std::atoi(argv[2]);
}
