// The life of a PyNimboWrapper: construction, Init (loading the service
// library and setting up its kernel, listener and callback), UnInit,
// destruction, the init-status check, and the registry of live objects.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "callbacks/Lifetime.h"
#include "callbacks/ListenerAdaptor.h"
#include "callbacks/NimboListener.h"
#include "callbacks/PyHooks.h"
#include "client/AddressSet.h"
#include "client/GilReleaseScope.h"
#include "client/LibraryPath.h"
#include "client/PyNimboWrapper.h"
#include "diagnostics/DumpMsg.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace {

// The addresses of the wrappers that have been constructed and not yet
// destroyed. Never destroyed itself, so that any thread can still ask while
// the process runs its static destructors. Its lock is a leaf spin lock: held
// for a look-up, never while calling out.
struct LiveObjects {
    SpinLock mutex;
    AddressSet addresses;
};

LiveObjects& Live() {
    static LiveObjects* live = new LiveObjects();
    return *live;
}

// Whether the object at a registered address belongs to the interpreter
// that runs now. An object that outlived its interpreter (left alive when
// an embedding application finalised it) stays in the set, so that its
// own end still finds it, but no later interpreter reaches it by address.
bool OfCurrentLifetime(const void* address) {
    return &static_cast<const PyNimboWrapper*>(address)->OwnLifetime() == Lifetime::Current();
}

bool Unregister(const void* address) {
    LiveObjects& live = Live();
    std::lock_guard<SpinLock> lock(live.mutex);
    return live.addresses.Erase(address);
}

}  // namespace

// ------------------------------------------------------------ set-up lock

// Holds m_mutexSetup for a scope: a Python thread waits for it (with the
// interpreter lock released by the caller), a library thread only tries.
// Before letting it go, the holder carries out a take-down that a
// destruction left pending; a pending mark set just after that look is
// seen by the try that follows the unlock, or by the next holder.
class PyNimboWrapper::SetupLock {
public:
    explicit SetupLock(PyNimboWrapper& wrapper) : m_wrapper(wrapper), m_bOwned(false) {
        const std::thread::id self = std::this_thread::get_id();
        // The holder itself may come back here through a callback that the
        // library delivers inside its own Init or UnInit: that is a set-up
        // under way, not a lock to take again.
        if (m_wrapper.m_setupOwner.load() == self) return;
        if (NimboListener::IsDeliveringOnThisThread()) {
            m_bOwned = m_wrapper.m_mutexSetup.try_lock();
        } else {
            m_wrapper.m_mutexSetup.lock();
            m_bOwned = true;
        }
        if (m_bOwned) m_wrapper.m_setupOwner.store(self);
    }
    ~SetupLock() noexcept(false) {
        if (!m_bOwned) return;
        for (;;) {
            while (m_wrapper.m_bTakeDownPending.exchange(false)) m_wrapper._PendingTakeDown();
            m_wrapper.m_setupOwner.store(std::thread::id());
            m_wrapper.m_mutexSetup.unlock();
            if (!m_wrapper.m_bTakeDownPending.load() || !m_wrapper.m_mutexSetup.try_lock()) break;
            m_wrapper.m_setupOwner.store(std::this_thread::get_id());
        }
    }
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;

    bool Owned() const { return m_bOwned; }

private:
    PyNimboWrapper& m_wrapper;
    bool m_bOwned;
};

// ------------------------------------------------------------ life

PyNimboWrapper* PyNimboWrapper::AcquireLive(const void* address) {
    if (address == nullptr) return nullptr;
    LiveObjects& live = Live();
    std::lock_guard<SpinLock> lock(live.mutex);
    if (!live.addresses.Contains(address) || !OfCurrentLifetime(address)) return nullptr;
    // The registry holds exactly the objects that were constructed.
    PyNimboWrapper* wrapper = static_cast<PyNimboWrapper*>(const_cast<void*>(address));
    wrapper->AddCallRef();
    return wrapper;
}

bool PyNimboWrapper::IsLive(const void* address) {
    if (address == nullptr) return false;
    LiveObjects& live = Live();
    std::lock_guard<SpinLock> lock(live.mutex);
    return live.addresses.Contains(address) && OfCurrentLifetime(address);
}

void PyNimboWrapper::AddCallRef() { m_cCallRefs.fetch_add(1, std::memory_order_relaxed); }

void PyNimboWrapper::ReleaseCallRef() {
    if (m_cCallRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

PyNimboWrapper::PyNimboWrapper()
    : m_cUninitializing(0), m_bTakeDownPending(false), m_bDestroyed(false), m_cCallRefs(1) {
    LoadDumpMsgSwitch();
    DumpMsgW(NIMBO_W("PyNimboWrapper::PyNimboWrapper start."));
    LiveObjects& live = Live();
    std::lock_guard<SpinLock> lock(live.mutex);
    live.addresses.Insert(static_cast<const void*>(this));
}

void PyNimboWrapper::Destroy(PyNimboWrapper* object) {
    // From here on no new call finds the object; only the first destroy
    // of it goes on.
    if (object == nullptr || !Unregister(object)) return;
    object->m_bDestroyed.store(true);
    object->_TakeDownForDestruction();
    // For good: a SetSSOEnable that found the object before this point
    // stores nothing, so no callable is left for whichever thread drops
    // the last call reference (a module thread, without the interpreter
    // lock).
    object->CloseCallable();
    // The construction's reference; a call still under way holds its own.
    object->ReleaseCallRef();
}

PyNimboWrapper::~PyNimboWrapper() noexcept(false) {
    if (!m_bDestroyed.exchange(true)) {
        Unregister(this);
        _TakeDownForDestruction();
    }
    // The members go in the reverse of their order: the session, which was
    // already taken out by the take-down, then the callable.
}

void PyNimboWrapper::_TakeDownForDestruction() {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::~PyNimboWrapper start."));
    // Carried out by the holder of the set-up lock: this thread when it
    // gets the lock, or the thread under way with Init or UnInit when a
    // library thread finds it taken.
    m_bTakeDownPending.store(true);
    SetupLock setup(*this);
}

void PyNimboWrapper::_PendingTakeDown() {
    bool setUp;
    {
        std::shared_ptr<NimboSession> session = _Session();
        setUp = _CheckInitStatus(session.get());
    }
    if (setUp) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::~PyNimboWrapper still not UnInit Nimbo. UnInit it."));
        _TakeDown();
    }
    // What an Init that failed half way left (a loaded library without a
    // kernel) goes with the object, here, with the interpreter lock
    // released.
    std::shared_ptr<NimboSession> rest;
    {
        std::lock_guard<SpinLock> lock(m_mutexSession);
        rest.swap(m_spSession);
    }
}

// ------------------------------------------------------------ the check

std::shared_ptr<NimboSession> PyNimboWrapper::_Session() {
    std::lock_guard<SpinLock> lock(m_mutexSession);
    return m_spSession;
}

bool PyNimboWrapper::_CheckInitStatus(const NimboSession* session) {
    if (session == nullptr || !session->m_spLibrary || session->m_spLibrary->m_hModule == nullptr) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::_CheckInitStatus The Nimbo dll not be loaded."));
        return false;
    }
    if (!session->m_pKernel) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::_CheckInitStatus The Nimbo kernel still not be created."));
        return false;
    }
    if (!session->m_spListener) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::_CheckInitStatus The Event Listener still not be created."));
        return false;
    }
    return true;
}

// ------------------------------------------------------------ Init

void PyNimboWrapper::_Publish(std::shared_ptr<NimboSession> session) {
    {
        std::lock_guard<SpinLock> lock(m_mutexSession);
        m_spSession.swap(session);
    }
    // The session replaced: its waiting calls end, and its share goes here,
    // outside the lock.
    if (session && session->m_spListener) session->m_spListener->Close();
}

NimboResult PyNimboWrapper::Init(LPCWSTR wszModulePath, LPCSTR szProductSID) {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::Init start."));
    const WCHAR* const busy = NIMBO_W("PyNimboWrapper::Init another Init or UnInit of this object is under way; nothing is done.");
    SetupLock setup(*this);
    if (!setup.Owned()) {
        DumpMsgW(busy);
        return NIMBO_RESULT_E_UNKNOWN;
    }
    if (m_bDestroyed.load()) return NIMBO_RESULT_E_NO_INIT;
    if (!_AwaitUninitialized()) {
        DumpMsgW(busy);
        return NIMBO_RESULT_E_UNKNOWN;
    }

    // The library's full path: the folder (a relative one taken from the
    // current folder), a separator and the file name, in a buffer of
    // MAX_PATH units. A folder that leaves no room for them fails like a
    // library that cannot be loaded, before anything is changed.
    WCHAR wszDllPath[MAX_PATH];
    WString tried;
    if (!BuildLibraryPath(wszModulePath, wszDllPath, &tried)) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::Init Failed to load dll - %s"), tried.c_str());
        return NIMBO_RESULT_E_DLL_LOAD_FAIL;
    }

    std::shared_ptr<NimboSession> current = _Session();
    std::shared_ptr<NimboSession> session = MakeSession();
    if (!session) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::Init Failed to load dll - %s"), wszDllPath);
        return NIMBO_RESULT_E_DLL_LOAD_FAIL;
    }

    bool reused = false;
    if (current && current->m_pKernel) {
        // A second Init keeps the kernel, and with it the library that made
        // it: the folder must hold that very file. Anything else fails at
        // once and changes nothing; nothing is loaded to find out.
        if (!platform::ModuleIsFile(current->m_spLibrary->m_hModule, wszDllPath)) {
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init Failed to load dll - %s"), wszDllPath);
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init the kernel in use was made by another library; UnInit first."));
            return NIMBO_RESULT_E_DLL_LOAD_FAIL;
        }
        // The library sends no request number with an outcome: an outcome
        // still due on the kernel would reach the new listener and answer
        // the next call there. So a second Init is made only while no call
        // of the old listener has a request out, and that listener takes
        // no new call from here on (such a call returns E_NO_INIT, as when
        // the session is replaced).
        if (current->m_spListener && !current->m_spListener->CloseIfIdle()) {
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init a request of this object is still out; nothing is done."));
            return NIMBO_RESULT_E_UNKNOWN;
        }
        reused = true;
        session->m_spLibrary = current->m_spLibrary;
        current->m_pKernel->AddRef();
        *session->m_pKernel.Put() = current->m_pKernel.Get();
    } else {
        // A fresh set-up; it replaces what an earlier failed Init left.
        HMODULE hModule = platform::LoadModuleByFullPath(wszDllPath);
        try {
            session->m_spLibrary = std::make_shared<freelibrary_t>(hModule);
        } catch (const std::bad_alloc&) {
            platform::FreeModule(hModule);
            hModule = nullptr;
        }
        if (hModule == nullptr) {
            _Publish(session);
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init Failed to load dll - %s"), wszDllPath);
            return NIMBO_RESULT_E_DLL_LOAD_FAIL;
        }

        // Make the kernel.
        PFN_CREATENIMBO2 createNimbo2 =
            reinterpret_cast<PFN_CREATENIMBO2>(platform::FindExport(hModule, NIMBO_FACTORY_EXPORT));
        INimboKernel* pKernel = nullptr;
        const std::int32_t status = createNimbo2 != nullptr ? createNimbo2(&pKernel) : -1;
        if (status < 0 || pKernel == nullptr) {
            // A factory that failed keeps whatever it may have stored: the
            // pointer of a failed call is not the caller's to release. The
            // library stays loaded until UnInit or destruction.
            _Publish(session);
            DumpMsgW(NIMBO_W("PyNimboWrapper::Init Cannot create Nimbo."));
            return NIMBO_RESULT_E_DLL_LOAD_FAIL;
        }
        *session->m_pKernel.Put() = pKernel;
    }
    current.reset();

    // Tell the kernel the folder "Common\Quay" beside the host executable,
    // when there is room for it: a cut path would name another folder.
    WCHAR wszQuayPath[MAX_PATH];
    WString quayTried;
    if (BuildQuayPath(wszQuayPath, &quayTried)) {
        const HRESULT hrQuay = session->m_pKernel->Configure(NIMBOCFG_SET_QUAY_FOLDER, wszQuayPath, nullptr);
        DumpMsgW(NIMBO_W("PyNimboWrapper::Init Set Quay folder to %s ret = 0x%08X"), wszQuayPath,
                 static_cast<unsigned>(hrQuay));
    } else {
        DumpMsgW(NIMBO_W("PyNimboWrapper::Init Quay folder not set, its path does not fit - %s"), quayTried.c_str());
    }
    DumpMsgW(NIMBO_W("PyNimboWrapper::Init NimboDLL initial finished."));

    // A new listener, with its forwarding target given before anything can
    // reach it: an event that the library delivers during the kernel's
    // initialisation already finds the callable. The target is the
    // callable's slot, never the wrapper itself.
    std::shared_ptr<NimboListener> listener;
    try {
        listener = std::make_shared<NimboListener>();
        listener->m_spUserData = CallableTarget();
        listener->m_pUserData = listener->m_spUserData.get();
        listener->m_pfnCallback = PyCallback::ForwardEvent;
    } catch (const std::bad_alloc&) {
        listener.reset();
    }
    session->m_spListener = listener;

    if (FAILED(CreateListenerAdaptor(listener, session->m_pCallback.Put()))) {
        // A kept kernel still calls back into the old listener, never into
        // this one: its calls must not wait.
        if (reused && listener) listener->Close();
        _Publish(session);
        DumpMsgW(NIMBO_W("PyNimboWrapper::InitThe Nimbo Listener creating failed!"));
        return NIMBO_RESULT_E_DLL_LOAD_FAIL;
    }
    DumpMsgW(NIMBO_W("PyNimboWrapper::InitThe Nimbo Listener creating finished"));

    const HRESULT hrInit = session->m_pKernel->Initialize(szProductSID, session->m_pCallback.Get());
    if (reused && FAILED(hrInit)) {
        // Refused again: whichever listener the kernel still calls back,
        // it is not known to be this one, so no call waits on it for an
        // outcome; they fail at once until UnInit.
        DumpMsgW(NIMBO_W("PyNimboWrapper::Init the kernel refused to initialise again; calls waiting for outcomes fail until UnInit."));
        if (listener) listener->Close();
    }
    _Publish(session);

    WString extendData;
    {
        std::lock_guard<SpinLock> lock(m_mutexSession);
        extendData = m_wstrExtendData;
    }
    if (!extendData.empty()) {
        const HRESULT hrExtend = session->m_pKernel->Configure(NIMBOCFG_SET_EXTEND_DATA, extendData.data(), nullptr);
        DumpMsgW(NIMBO_W("NIMBOCFG_SET_EXTEND_DATA: %ls, hr = %d"), extendData.c_str(), static_cast<int>(hrExtend));
    }

    DumpMsgW(NIMBO_W("PyNimboWrapper::Init finished."));
    return ConvertReturnResult(hrInit);
}

// ------------------------------------------------------------ UnInit

NimboResult PyNimboWrapper::UnInit() {
    GilReleaseScope gil;
    SetupLock setup(*this);
    if (!setup.Owned()) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::UnInit started."));
        DumpMsgW(NIMBO_W("PyNimboWrapper::UnInit another Init or UnInit of this object is under way; nothing is done."));
        return NIMBO_RESULT_E_UNKNOWN;
    }
    return _TakeDown();
}

bool PyNimboWrapper::_UninitializeElsewhere(const std::shared_ptr<NimboSession>& session) {
    // Inside a callback of the library, its Uninitialize may wait for the
    // callbacks of its other threads, and those wait for the listener's lock
    // that this thread holds until its callback returns: the kernel is
    // uninitialised on a thread of the module's own instead. The next Init
    // of the object waits until it is done (_AwaitUninitialized).
    AddCallRef();
    _CountUninitializing(+1);
    try {
        std::thread([this, session] {
            session->m_pKernel->Uninitialize();
            _CountUninitializing(-1);
            ReleaseCallRef();
        }).detach();
        return true;
    } catch (const std::exception&) {
        // No thread to be had (std::system_error) or no memory for its
        // start (std::bad_alloc): the caller uninitialises inline.
        _CountUninitializing(-1);
        ReleaseCallRef();
        return false;
    }
}

void PyNimboWrapper::_CountUninitializing(int change) {
    {
        std::lock_guard<SpinLock> lock(m_mutexSession);
        m_cUninitializing += change;
    }
    // Told after the lock is let go; the caller's call reference keeps the
    // object, and with it the condition, alive meanwhile.
    if (change < 0) m_cvUninitialized.notify_all();
}

bool PyNimboWrapper::_AwaitUninitialized() {
    std::unique_lock<SpinLock> lock(m_mutexSession);
    // A library thread never waits for it: the Uninitialize may itself be
    // waiting for this thread's callback.
    if (NimboListener::IsDeliveringOnThisThread()) return m_cUninitializing == 0;
    m_cvUninitialized.wait(lock, [this] { return m_cUninitializing == 0; });
    return true;
}

NimboResult PyNimboWrapper::_TakeDown() {
    DumpMsgW(NIMBO_W("PyNimboWrapper::UnInit started."));
    std::shared_ptr<NimboSession> session = _Session();
    if (!_CheckInitStatus(session.get())) return NIMBO_RESULT_E_NO_INIT;
    {
        // No other thread changes the session while the set-up lock is
        // held; the object's share goes, this call's copy still holds it.
        std::lock_guard<SpinLock> lock(m_mutexSession);
        m_spSession.reset();
    }
    // Every call waiting on the object ends now, and no outcome counts any
    // more; then the kernel stops calling back.
    session->m_spListener->Close();
    if (NimboListener::IsDeliveringOnThisThread() && _UninitializeElsewhere(session)) {
        return NIMBO_RESULT_S_OK;
    }
    const HRESULT hr = session->m_pKernel->Uninitialize();
    // The last share of the session releases the callback interface, the
    // kernel and, last, the library: here, or after the calls that still
    // use it, or after the callbacks still under way.
    session.reset();
    return ConvertReturnResult(hr);
}

// ------------------------------------------------------------ forked child
//
// A child forked while other threads of the parent were at work on an object
// has only the forking thread. What those threads held stays held in the
// child's copy of memory, and what they were about to end never ends; so,
// before any Python code of the child runs (the interpreter's after-fork
// hook, interpreter lock held), every live object forgets them:
//  - the live set's spin lock and the object's session spin lock: a holder
//    is gone mid-bookkeeping; the locks are let go (the forking thread
//    holds neither across os.fork()).
//  - the set-up lock: held by a parent's thread in Init or UnInit, or by a
//    destruction's take-down. A fresh one, unless the forking thread itself
//    holds it (a callable that forks inside a callback the library delivers
//    on the thread of the set-up), which lets it go as usual.
//  - the count of handed-off Uninitialize calls, which Init waits for: the
//    threads that would count them out are gone, so it is zero. Their call
//    references stay taken: such an object is taken down as usual and never
//    freed, which is safe.
//  - the current listener: see NimboListener::ForgetOtherThreads.
// Conditions that had waiters in the parent are made afresh and the old
// ones never destroyed: destroying one waits for waiters that no longer
// exist. A session that only a parent's thread still held (one being taken
// down, or released on a thread of the module's own) is not reachable here
// and is left as it is, never released.

namespace {

PyObject* ForgetOtherThreadsAfterFork(PyObject*, PyObject*) {
    PyNimboWrapper::ForgetOtherThreads();
    Py_RETURN_NONE;
}

PyMethodDef g_forgetOtherThreadsDef = {"_forget_other_threads", ForgetOtherThreadsAfterFork, METH_NOARGS,
                                       "Forgets in a forked child what the parent's other threads held."};

}  // namespace

void PyNimboWrapper::InstallForkedChildStep() { RegisterAfterForkInChild(&g_forgetOtherThreadsDef); }

void PyNimboWrapper::ForgetOtherThreads() {
    LiveObjects& live = Live();
    live.mutex.ForgetHolder();
    std::lock_guard<SpinLock> lock(live.mutex);
    live.addresses.ForEach([](const void* address) {
        // Objects of an ended interpreter are left as they are: nothing
        // reaches them any more.
        if (!OfCurrentLifetime(address)) return;
        static_cast<PyNimboWrapper*>(const_cast<void*>(address))->_ForgetOtherThreads();
    });
}

void PyNimboWrapper::_ForgetOtherThreads() {
    m_mutexSession.ForgetHolder();
    m_cUninitializing = 0;
    new (&m_cvUninitialized) std::condition_variable_any();
    if (m_setupOwner.load() != std::this_thread::get_id()) {
        new (&m_mutexSetup) std::mutex();
        m_setupOwner.store(std::thread::id());
    }
    if (m_spSession && m_spSession->m_spListener) m_spSession->m_spListener->ForgetOtherThreads();
}
