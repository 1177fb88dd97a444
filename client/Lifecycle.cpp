// The life of a PyNimboWrapper: construction, Init (loading the service
// library and setting up its kernel, listener and callback), UnInit,
// destruction, the init-status check, and the registry of live objects.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>

#include "callbacks/ListenerAdaptor.h"
#include "callbacks/NimboListener.h"
#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "diagnostics/DumpMsg.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace {

// The addresses of the wrappers that have been constructed and not yet
// destroyed. Never destroyed itself, so that a callback thread can still
// ask while the process runs its static destructors.
struct LiveObjects {
    std::mutex mutex;
    std::set<const void*> addresses;
};

LiveObjects& Live() {
    static LiveObjects* live = new LiveObjects();
    return *live;
}

const WCHAR kLibraryFile[] = NIMBO_W("NimboLib.dll");
const WCHAR kQuayFolder[] = NIMBO_W("Common\\Quay");

}  // namespace

freelibrary_t::~freelibrary_t() {
    if (m_hModule != nullptr) platform::FreeModule(m_hModule);
}

bool PyNimboWrapper::IsLive(const void* address) {
    if (address == nullptr) return false;
    LiveObjects& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.addresses.count(address) != 0;
}

PyNimboWrapper::PyNimboWrapper() {
    LoadDumpMsgSwitch();
    DumpMsgW(NIMBO_W("PyNimboWrapper::PyNimboWrapper start."));
    LiveObjects& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.addresses.insert(static_cast<const void*>(this));
}

PyNimboWrapper::~PyNimboWrapper() {
    {
        // From here on the object no longer takes events by its address.
        LiveObjects& live = Live();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.addresses.erase(static_cast<const void*>(this));
    }
    DumpMsgW(NIMBO_W("PyNimboWrapper::~PyNimboWrapper start."));
    if (_CheckInitStatus()) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::~PyNimboWrapper still not UnInit Nimbo. UnInit it."));
        UnInit();
    }
    // The members go in the reverse of their order: the kernel and the
    // callback interface before the listener, the library last.
}

bool PyNimboWrapper::_CheckInitStatus() {
    if (!m_spLibrary || m_spLibrary->m_hModule == nullptr) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::_CheckInitStatus The Nimbo dll not be loaded."));
        return false;
    }
    if (!m_pKernel) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::_CheckInitStatus The Nimbo kernel still not be created."));
        return false;
    }
    if (!m_spListener) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::_CheckInitStatus The Event Listener still not be created."));
        return false;
    }
    return true;
}

NimboResult PyNimboWrapper::Init(LPCWSTR wszModulePath, LPCSTR szProductSID) {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::Init start."));
    std::unique_lock<std::shared_mutex> state(m_rwState);

    // The library's path: the folder, a separator and the file name, in a
    // buffer of MAX_PATH units. A folder that leaves no room for them fails
    // like a library that cannot be loaded, before anything is changed.
    const WCHAR* folder = wszModulePath != nullptr ? wszModulePath : NIMBO_W("");
    WCHAR wszDllPath[MAX_PATH];
    std::memset(wszDllPath, 0, sizeof(wszDllPath));
    const std::size_t folderLength = platform::WideLength(folder);
    bool pathFits = folderLength < MAX_PATH;
    if (pathFits) {
        std::memcpy(wszDllPath, folder, folderLength * sizeof(WCHAR));
        pathFits = platform::PathAppend(wszDllPath, kLibraryFile);
    }
    if (!pathFits) {
        WString tried(folder);
        if (!tried.empty() && tried.back() != platform::PathSeparator()) tried += platform::PathSeparator();
        tried += kLibraryFile;
        DumpMsgW(NIMBO_W("PyNimboWrapper::Init Failed to load dll - %s"), tried.c_str());
        return NIMBO_RESULT_E_DLL_LOAD_FAIL;
    }

    // Load it. A kernel from an earlier Init was made by the library that
    // the current holder keeps loaded; that holder stays for as long as the
    // kernel does, and the new load only tells whether the folder holds a
    // loadable library (loading the same file again changes nothing).
    HMODULE hModule = platform::LoadModule(wszDllPath);
    if (m_pKernel) {
        freelibrary_t newLoad(hModule);
        if (hModule == nullptr) {
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init Failed to load dll - %s"), wszDllPath);
            return NIMBO_RESULT_E_DLL_LOAD_FAIL;
        }
    } else {
        std::shared_ptr<freelibrary_t> holder;
        try {
            holder = std::make_shared<freelibrary_t>(hModule);
        } catch (const std::bad_alloc&) {
            platform::FreeModule(hModule);
            hModule = nullptr;
        }
        m_spLibrary = std::move(holder);
        if (hModule == nullptr) {
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init Failed to load dll - %s"), wszDllPath);
            return NIMBO_RESULT_E_DLL_LOAD_FAIL;
        }

        // Make the kernel.
        PFN_CREATENIMBO2 createNimbo2 =
            reinterpret_cast<PFN_CREATENIMBO2>(platform::FindExport(m_spLibrary->m_hModule, NIMBO_FACTORY_EXPORT));
        INimboKernel* pKernel = nullptr;
        const std::int32_t status = createNimbo2 != nullptr ? createNimbo2(&pKernel) : -1;
        if (status < 0 || pKernel == nullptr) {
            // A factory that failed keeps whatever it may have stored: the
            // pointer of a failed call is not the caller's to release.
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init Cannot create Nimbo."));
            return NIMBO_RESULT_E_DLL_LOAD_FAIL;
        }
        *m_pKernel.Put() = pKernel;
    }

    // Tell the kernel the folder "Common\Quay" beside the host executable.
    WCHAR wszQuayPath[MAX_PATH];
    std::memset(wszQuayPath, 0, sizeof(wszQuayPath));
    platform::GetExecutablePath(wszQuayPath, MAX_PATH);
    platform::PathRemoveFileSpec(wszQuayPath);
    platform::PathAppend(wszQuayPath, kQuayFolder);
    const HRESULT hrQuay = m_pKernel->Configure(NIMBOCFG_SET_QUAY_FOLDER, wszQuayPath, nullptr);
    DumpMsgW(NIMBO_W("PyNimboWrapper::Init Set Quay folder to %s ret = 0x%08X"), wszQuayPath,
             static_cast<unsigned>(hrQuay));
    DumpMsgW(NIMBO_W("PyNimboWrapper::Init NimboDLL initial finished."));

    // A new listener, with its forwarding target given before anything can
    // reach it: an event that the library delivers during the kernel's
    // initialisation already finds the wrapper.
    std::shared_ptr<NimboListener> listener;
    try {
        listener = std::make_shared<NimboListener>();
    } catch (const std::bad_alloc&) {
    }
    if (listener) {
        listener->m_pUserData = this;
        listener->m_pfnCallback = onReceiveSSOEvent;
    }
    m_spListener = listener;

    m_pCallback.Clear();
    if (FAILED(CreateListenerAdaptor(listener, m_pCallback.Put()))) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::InitThe Nimbo Listener creating failed!"));
        return NIMBO_RESULT_E_DLL_LOAD_FAIL;
    }
    DumpMsgW(NIMBO_W("PyNimboWrapper::InitThe Nimbo Listener creating finished"));

    const HRESULT hrInit = m_pKernel->Initialize(szProductSID, m_pCallback.Get());

    if (!m_wstrExtendData.empty()) {
        const HRESULT hrExtend = m_pKernel->Configure(NIMBOCFG_SET_EXTEND_DATA, m_wstrExtendData.data(), nullptr);
        DumpMsgW(NIMBO_W("NIMBOCFG_SET_EXTEND_DATA: %ls, hr = %d"), m_wstrExtendData.c_str(), static_cast<int>(hrExtend));
    }

    DumpMsgW(NIMBO_W("PyNimboWrapper::Init finished."));
    return ConvertReturnResult(hrInit);
}

NimboResult PyNimboWrapper::UnInit() {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::UnInit started."));
    std::unique_lock<std::shared_mutex> state(m_rwState);
    if (!_CheckInitStatus()) return NIMBO_RESULT_E_NO_INIT;

    const HRESULT hr = m_pKernel->Uninitialize();
    // The listener lives on while the adaptor holds its own share.
    m_spListener.reset();
    m_pCallback.Clear();
    m_pKernel.Clear();
    // The wrapper is the holder's only owner: this unloads the library.
    m_spLibrary.reset();
    return ConvertReturnResult(hr);
}
