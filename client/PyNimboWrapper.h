// PyNimboWrapper: one conversation with the account service. It owns the
// current NimboSession (the loaded NimboLib.dll, its kernel, the listener
// that receives the library's outcomes and the callback interface through
// which the library reaches it) and the extend data that Init hands over.
//
// Locks of the object, and who may wait for them:
//  - m_mutexSession, a leaf spin lock: the session pointer, the extend data and
//    the count of Uninitialize calls handed to the module's own threads.
//    Held for a copy or a swap, never while calling out, so any thread may
//    take it, with or without the interpreter lock. (Init, on a Python
//    thread, waits on m_cvUninitialized, which lets it go meanwhile.)
//  - m_mutexSetup: held by Init and UnInit (and the take-down of a
//    destroyed object) for their whole run, with the interpreter lock
//    released. Only Python threads ever wait for it. A library thread (the
//    registered callable calling Init or UnInit) only tries it: when
//    another set-up or take-down is under way it returns at once, and a
//    destruction leaves its take-down to the thread that holds the lock.
//
// Life: the object counts the calls under way on it (the binding takes a
// reference for each call that names the object). Destroy takes the object
// down at once and lets the native object go when the last call has ended,
// so no call ever runs on freed memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "callbacks/PyCallback.h"
#include "client/NimboInterfaces.h"
#include "client/NimboSession.h"
#include "client/ResultCodes.h"
#include "client/SpinLock.h"
#include "platform/types.h"

class GilReleaseScope;

class PyNimboWrapper : public PyCallback {
public:
    PyNimboWrapper();
    // Runs the take-down itself only for an object that Destroy has not
    // taken down (an object that C++ code deletes directly). May end the
    // thread at interpreter exit like GilReleaseScope.
    virtual ~PyNimboWrapper() noexcept(false);

    // Lifecycle.
    NimboResult Init(LPCWSTR wszModulePath, LPCSTR szProductSID);
    NimboResult UnInit();

    // Sign-in and sign-out.
    NimboResult SignIn(LPCSTR accessToken = nullptr);
    NimboResult SignOut();

    // Tokens and account information.
    void SetInitExtendData(CHAR const* extendData);
    PyObject* GetUserInfo();
    PyObject* GetSignInUrl();
    PyObject* GetAccessToken();
    NimboResult SetMemberToken(CHAR* memberToken);
    NimboResult SetRefreshToken(CHAR* refreshToken);
    PyObject* GetMemberToken();
    PyObject* GetRefreshToken();

    // Single sign-on.
    void SetSSOEnable(BOOL bEnable = FALSE, PyObject* cbFunc = nullptr);

    // The objects that are alive (constructed, not yet destroyed), by
    // address: AcquireLive gives the object at `address` with one more call
    // reference, or null when no object lives there; IsLive only looks.
    // Safe on any thread.
    static PyNimboWrapper* AcquireLive(const void* address);
    static bool IsLive(const void* address);
    void AddCallRef();
    // Drops a call reference; the last one deletes the object, on any
    // thread: a destroyed object holds no callable any more.
    void ReleaseCallRef();
    // The destructor as Python reaches it: no new call finds the object, it
    // is taken down and its callable dropped now, and it is deleted when
    // the last call under way on it has ended. Null or a dead object: nothing.
    // With the interpreter lock held.
    static void Destroy(PyNimboWrapper* object);
    // Runs ForgetOtherThreads in every forked child; run once at import.
    static void InstallForkedChildStep();
    // In a forked child, with the interpreter lock held and before anything
    // else runs: no thread but the forking one exists any more, so every
    // live object and its current listener forget what the parent's other
    // threads held of them or were doing with them (see Lifecycle.cpp).
    static void ForgetOtherThreads();

private:
    class SetupLock;
    friend class SetupLock;

    // Whether the session is set up enough for the methods; the first
    // missing piece writes its line.
    static bool _CheckInitStatus(const NimboSession* session);
    std::shared_ptr<NimboSession> _Session();
    // Makes `session` the object's; the one it replaces is closed.
    void _Publish(std::shared_ptr<NimboSession> session);
    // The take-down of UnInit, with m_mutexSetup held.
    NimboResult _TakeDown();
    // The kernel's Uninitialize of a take-down inside a library callback,
    // on a thread of the module's own; false when there is none to be had.
    bool _UninitializeElsewhere(const std::shared_ptr<NimboSession>& session);
    // Counts such an Uninitialize in (+1) or out (-1), telling a waiting
    // Init when one ends.
    void _CountUninitializing(int change);
    // Waits until no such Uninitialize is under way; a library thread only
    // looks (false: one is).
    bool _AwaitUninitialized();
    // A destruction's take-down, with m_mutexSetup held: UnInit when the
    // object is still set up.
    void _PendingTakeDown();
    // The bodies of the four readers and the two token writers.
    PyObject* _ReadText(HRESULT (*read)(INimboKernel* kernel, char* buffer));
    NimboResult _WriteToken(const char* qualifiedName, const WCHAR* reasonFormat, CHAR* token,
                            HRESULT (*write)(INimboKernel* kernel, CHAR* token, std::uint32_t* length));
    // The first two steps of destruction: the entry line, the check and,
    // for an object still set up, the take-down.
    void _TakeDownForDestruction();
    // ForgetOtherThreads for this object.
    void _ForgetOtherThreads();

    std::shared_ptr<NimboSession> m_spSession;
    WString m_wstrExtendData;
    SpinLock m_mutexSession;
    // Uninitialize calls handed to threads of the module's own, guarded by
    // m_mutexSession; m_cvUninitialized tells when one has finished.
    int m_cUninitializing;
    std::condition_variable_any m_cvUninitialized;
    std::mutex m_mutexSetup;
    std::atomic<std::thread::id> m_setupOwner;
    // Set by a destruction that found m_mutexSetup taken; carried out by
    // whoever holds it next.
    std::atomic<bool> m_bTakeDownPending;
    std::atomic<bool> m_bDestroyed;
    std::atomic<long> m_cCallRefs;
};

// The module's onReceiveSSOEvent: one call of the wrapper's registered
// callable with (code,). A null or dead address does nothing.
void onReceiveSSOEvent(void* arg1, ENIMBOACTION_CODE arg2);
