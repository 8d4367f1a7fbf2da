// Starts the .NET Framework 4 runtime itself through the hosting API, as a
// managed program's start does, and runs a method of JoinHost in it
// (JoinHost.cs, DunvarreJoinHost.dll beside it): managed code that then calls
// Dunvarre.dll through P/Invoke while that runtime runs.
//
//   dunvarre-join-host <method: Run or RunInChildDomain> <exit status>
//
// Ends with <exit status> when every check passed, with 100 or more when
// not (JoinHost's own checks: 100 + its number).
#include "clr_hosting.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace clr = dunvarre::clr;

namespace {

[[noreturn]] void fail(int status, const char *what)
{
    std::fprintf(stderr, "join_host: %s\n", what);
    std::exit(status);
}

// A file beside this program.
std::wstring besideProgram(const wchar_t *name)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        fail(100, "the program's path is too long");
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        fail(100, "usage: dunvarre-join-host <method> <exit status>");
    wchar_t method[64];
    if (MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, method, 64) == 0)
        fail(100, "no such method");
    const clr::CreateInstance createInstance = clr::createInstanceOf(clr::loadHostingLibrary());
    if (createInstance == nullptr)
        fail(100, "no CLRCreateInstance");
    const clr::Held<ICLRRuntimeHost> host(clr::runtimeHost(createInstance));
    if (host.get() == nullptr)
        fail(100, "no v4 runtime");
    const HRESULT started = host->Start();
    if (started != S_OK && started != S_FALSE && started != E_NOTIMPL) // E_NOTIMPL: Wine's stub
        fail(100, "the runtime did not start");
    DWORD result = 0;
    if (host->ExecuteInDefaultAppDomain(besideProgram(L"DunvarreJoinHost.dll").c_str(),
                                        L"Dunvarre.Tests.JoinHost", method,
                                        besideProgram(L"Dunvarre.dll").c_str(), &result) != S_OK)
        fail(100, "JoinHost did not run");
    if (result != 1)
        fail(100 + static_cast<int>(result), "JoinHost failed a check");
    return std::atoi(argv[2]);
}
