// The control of the managed service on Windows: vantel.OskelinControl,
// called through the test-only control bridge in the .NET Framework 4
// runtime that Dunvarre started (support/clr_control.h).
#include "clr_control.h"
#include "clr_hosting.h"
#include "service_control.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace clr_control {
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

Table bind()
{
    stopCapture(); // Dunvarre finds or starts the runtime
    const dunvarre::clr::CreateInstance createInstance =
        dunvarre::clr::createInstanceOf(GetModuleHandleW(L"mscoree.dll"));
    if (createInstance == nullptr)
        throw std::runtime_error("Dunvarre loaded no mscoree.dll");
    const dunvarre::clr::Held<ICLRRuntimeHost> host(
        dunvarre::clr::runtimeHost(createInstance));
    if (host.get() == nullptr)
        throw std::runtime_error("no v4 runtime in this process");
    Table table;
    const std::wstring address = std::to_wstring(reinterpret_cast<std::uintptr_t>(&table));
    DWORD bound = 0;
    const HRESULT result = host->ExecuteInDefaultAppDomain(controlBridgePath().c_str(),
                                                           L"Dunvarre.Tests.ControlBridge", L"Bind",
                                                           address.c_str(), &bound);
    if (result != S_OK || bound != 1)
        throw std::runtime_error("the control bridge did not bind: HRESULT " +
                                 std::to_string(static_cast<unsigned long>(result)));
    return table;
}

} // namespace

const Table &control()
{
    static const Table table = bind();
    return table;
}

void check(std::int32_t status, const char *what)
{
    if (status == 0)
        throw std::invalid_argument(std::string(what) + ": refused by the service's control");
    if (status != 1)
        throw std::runtime_error(std::string(what) + ": a managed exception");
}

std::int64_t count(Count read, const char *what)
{
    std::int64_t value = 0;
    check(read(&value), what);
    return value;
}

} // namespace clr_control

namespace {

using clr_control::check;
using clr_control::control;

// The list calls, grown until every value fits.
template <typename Value, typename List>
std::vector<Value> listed(List list, const char *what)
{
    std::vector<Value> values(64);
    for (;;) {
        std::int32_t count = 0;
        check(list(values.data(), static_cast<std::int32_t>(values.size()), &count), what);
        if (static_cast<std::size_t>(count) <= values.size()) {
            values.resize(static_cast<std::size_t>(count));
            return values;
        }
        values.resize(static_cast<std::size_t>(count));
    }
}

class ClrServiceControl final : public ServiceControl {
public:
    void reset() override { check(control().reset(), "reset"); }

    void failNext(ServiceOperation operation) override
    {
        check(control().failNext(static_cast<std::int32_t>(operation)), "failNext");
    }

    std::vector<ServiceOperation> calls() override
    {
        std::vector<ServiceOperation> result;
        for (std::int32_t op : listed<std::int32_t>(control().calls, "calls"))
            result.push_back(static_cast<ServiceOperation>(op));
        return result;
    }

    std::vector<std::intptr_t> registeredAddresses() override
    {
        std::vector<std::intptr_t> result;
        for (std::int64_t address :
             listed<std::int64_t>(control().registeredAddresses, "registeredAddresses"))
            result.push_back(static_cast<std::intptr_t>(address));
        return result;
    }

    bool deliverFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                      std::int32_t bits) override
    {
        std::int32_t delivered = 0;
        check(control().deliverFrame(data, length, width, height, bits, &delivered),
              "deliverFrame");
        return delivered != 0;
    }

    void setFrameFormat(std::int32_t width, std::int32_t height, std::int32_t bits) override
    {
        check(control().setFrameFormat(width, height, bits), "setFrameFormat");
    }

    void setFrameRate(double framesPerSecond) override
    {
        check(control().setFrameRate(framesPerSecond), "setFrameRate");
    }

    std::uint64_t framesDelivered() override
    {
        return static_cast<std::uint64_t>(
            clr_control::count(control().framesDelivered, "framesDelivered"));
    }
};

} // namespace

ServiceControl &serviceControl()
{
    static ClrServiceControl serviceControl;
    return serviceControl;
}
