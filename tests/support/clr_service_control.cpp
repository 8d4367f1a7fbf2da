// The control bridge bound in the .NET Framework 4 runtime that Dunvarre
// started (or joined), with ExecuteInDefaultAppDomain, as the library runs
// its own bridge (support/managed_control.h).
#include "clr_hosting.h"
#include "managed_control.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace managed {
namespace {

// The control bridge's full path: beside Dunvarre.dll, as the library's own
// bridge is.
std::wstring controlBridgePath()
{
    const HMODULE dunvarre = GetModuleHandleW(L"Dunvarre.dll");
    wchar_t path[MAX_PATH];
    const DWORD length = dunvarre == nullptr ? 0 : GetModuleFileNameW(dunvarre, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        throw std::runtime_error("Dunvarre.dll is not loaded, or its path is too long");
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"DunvarreControlBridge.dll";
}

} // namespace

void bindControlBridge(ControlTable &table)
{
    stopCapture(); // Dunvarre finds or starts the runtime
    const dunvarre::clr::CreateInstance createInstance =
        dunvarre::clr::createInstanceOf(GetModuleHandleW(L"mscoree.dll"));
    if (createInstance == nullptr)
        throw std::runtime_error("Dunvarre loaded no mscoree.dll");
    const dunvarre::clr::Held<ICLRRuntimeHost> host(dunvarre::clr::runtimeHost(createInstance));
    if (host.get() == nullptr)
        throw std::runtime_error("no v4 runtime in this process");
    const std::wstring address = std::to_wstring(reinterpret_cast<std::uintptr_t>(&table));
    DWORD bound = 0;
    const HRESULT result = host->ExecuteInDefaultAppDomain(controlBridgePath().c_str(),
                                                           L"Dunvarre.Tests.ControlBridge", L"Bind",
                                                           address.c_str(), &bound);
    if (result != S_OK || bound != 1)
        throw std::runtime_error("the control bridge did not bind: HRESULT " +
                                 std::to_string(static_cast<unsigned long>(result)));
}

} // namespace managed
