// The .NET Framework 4 hosting API as the CLR binding reaches it: ICLRRuntimeHost
// and its GUIDs from mingw-w64's <mscoree.h> (defined here, since no import
// library of mingw-w64 has them), and the two interfaces of metahost.h
// before it (CLRCreateInstance, ICLRMetaHost, ICLRRuntimeInfo), declared here
// because mingw-w64 has no metahost.h and its libmscoree.a lacks
// CLRCreateInstance. mscoree.dll is found while the process runs, never
// imported, so Dunvarre.dll loads on a machine without .NET. The tests'
// control of the managed service reaches the same runtime through the same
// declarations.
//
// Each interface declared here lists every method in the order of its
// vtable, up to the last one called, as the Windows SDK declares them; the
// ones never called keep their place with the types they have there.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <unknwn.h>
// clang-format off
#include <initguid.h> // before <mscoree.h>: its GUIDs defined, once across the program
#include <mscoree.h>
// clang-format on

#include "operations.h"

#include <cstddef>

namespace dunvarre::clr {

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

constexpr auto runtimeVersion = widened(managed::runtimeVersion);

// GUIDs as the hosting API's headers define them.
constexpr GUID clsidMetaHost = {
    0x9280188d, 0x0e8e, 0x4867, {0xb3, 0x0c, 0x7f, 0xa8, 0x38, 0x84, 0xe8, 0xde}};
constexpr GUID iidMetaHost = {
    0xd332db9e, 0xb9b3, 0x4125, {0x82, 0x07, 0xa1, 0x48, 0x84, 0xf5, 0x32, 0x16}};
constexpr GUID iidRuntimeInfo = {
    0xbd39d1d2, 0xba2f, 0x486a, {0x89, 0xb0, 0xb4, 0xb0, 0xcb, 0x46, 0x68, 0x91}};
struct MetaHost : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRuntime(LPCWSTR version, REFIID riid, void **runtime) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVersionFromFile(LPCWSTR filePath, LPWSTR buffer,
                                                         DWORD *bufferLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateInstalledRuntimes(IEnumUnknown **runtimes) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateLoadedRuntimes(HANDLE process,
                                                              IEnumUnknown **runtimes) = 0;
};

struct RuntimeInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetVersionString(LPWSTR buffer, DWORD *bufferLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeDirectory(LPWSTR buffer, DWORD *bufferLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsLoaded(HANDLE process, BOOL *loaded) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadErrorString(UINT resourceId, LPWSTR buffer,
                                                      DWORD *bufferLength, LONG localeId) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadLibrary(LPCWSTR dllName, HMODULE *module) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProcAddress(LPCSTR procName, void **proc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFCLSID rclsid, REFIID riid, void **object) = 0;
};

using CreateInstance = HRESULT(WINAPI *)(REFCLSID clsid, REFIID riid, void **object);

// A COM interface pointer released when it goes out of scope.
template <typename Interface>
class Held {
public:
    Held() = default;
    explicit Held(Interface *held) : interface_(held) {}
    ~Held()
    {
        if (interface_ != nullptr)
            interface_->Release();
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    Interface *get() const { return interface_; }
    void swap(Held &other)
    {
        Interface *held = interface_;
        interface_ = other.interface_;
        other.interface_ = held;
    }
    Interface *operator->() const { return interface_; }
    // Hands the interface on without releasing it.
    Interface *release()
    {
        Interface *held = interface_;
        interface_ = nullptr;
        return held;
    }
    // Where a call that hands out the interface writes it: typed, and as
    // the void ** of QueryInterface and its kind.
    Interface **put() { return &interface_; }
    void **out() { return reinterpret_cast<void **>(&interface_); }

private:
    Interface *interface_ = nullptr;
};

// mscoree.dll from the system folder, never from the application's folder,
// the current directory or PATH: the one already loaded if the process has
// it (a managed host), else loaded now. Null when the machine has none.
inline HMODULE loadHostingLibrary()
{
    wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    constexpr wchar_t name[] = L"\\mscoree.dll";
    if (length == 0 || length + sizeof name / sizeof name[0] > MAX_PATH)
        return nullptr;
    for (UINT i = 0; i < sizeof name / sizeof name[0]; ++i)
        path[length + i] = name[i];
    return LoadLibraryW(path);
}

// CLRCreateInstance of a loaded mscoree.dll; null for one older than .NET
// Framework 4, or none.
inline CreateInstance createInstanceOf(HMODULE hosting)
{
    return hosting == nullptr ? nullptr
                              : reinterpret_cast<CreateInstance>(reinterpret_cast<void (*)()>(
                                    GetProcAddress(hosting, "CLRCreateInstance")));
}

// Whether `runtime` is of version 4 (v4.0.30319 on every .NET Framework 4.x).
inline bool isVersion4(RuntimeInfo &runtime)
{
    wchar_t version[32];
    DWORD length = sizeof version / sizeof version[0];
    return SUCCEEDED(runtime.GetVersionString(version, &length)) && version[0] == L'v' &&
           version[1] == L'4' && version[2] == L'.';
}

// Looks through the runtimes loaded in this process: `found` holds the v4
// one if there is one. False when runtimes are loaded and none is v4: then
// loading v4 would put a second runtime beside them. True with nothing found
// when none is loaded, or when the hosting library cannot say (Wine's
// mscoree does not enumerate them; it hosts one runtime only, which
// GetRuntime then hands out, loaded or not).
inline bool loadedRuntime(MetaHost &metaHost, Held<RuntimeInfo> &found)
{
    Held<IEnumUnknown> loaded;
    if (FAILED(metaHost.EnumerateLoadedRuntimes(GetCurrentProcess(), loaded.put())) ||
        loaded.get() == nullptr)
        return true;
    bool any = false;
    for (;;) {
        Held<IUnknown> item;
        ULONG fetched = 0;
        if (loaded->Next(1, item.put(), &fetched) != S_OK || fetched != 1)
            break;
        any = true;
        Held<RuntimeInfo> runtime;
        if (found.get() == nullptr &&
            SUCCEEDED(item->QueryInterface(iidRuntimeInfo, runtime.out())) &&
            isVersion4(*runtime.get()))
            found.swap(runtime);
    }
    return !any || found.get() != nullptr;
}

// The hosting interface of the v4 runtime in this process: the one loaded
// already (a managed host calling through P/Invoke), else v4.0.30319, loaded
// now but not started. Null (and nothing loaded) when the process has
// runtimes of other versions only, or when no v4 runtime can be had. The
// caller releases it; that never stops the runtime.
inline ICLRRuntimeHost *runtimeHost(CreateInstance createInstance)
{
    Held<MetaHost> metaHost;
    if (FAILED(createInstance(clsidMetaHost, iidMetaHost, metaHost.out())) ||
        metaHost.get() == nullptr)
        return nullptr;
    Held<RuntimeInfo> runtime;
    if (!loadedRuntime(*metaHost.get(), runtime))
        return nullptr;
    if (runtime.get() == nullptr &&
        (FAILED(metaHost->GetRuntime(runtimeVersion.text, iidRuntimeInfo, runtime.out())) ||
         runtime.get() == nullptr))
        return nullptr;
    ICLRRuntimeHost *host = nullptr;
    if (FAILED(runtime->GetInterface(CLSID_CLRRuntimeHost, IID_ICLRRuntimeHost,
                                     reinterpret_cast<void **>(&host))))
        return nullptr;
    return host;
}

} // namespace dunvarre::clr
