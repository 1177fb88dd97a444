// PyNimboWrapper: one conversation with the account service. It owns the
// loaded NimboLib.dll, its kernel, the listener that receives the library's
// outcomes and the callback interface through which the library reaches it.
#pragma once

#include <memory>
#include <shared_mutex>

#include "callbacks/PyCallback.h"
#include "client/InterfacePtr.h"
#include "client/NimboInterfaces.h"
#include "client/ResultCodes.h"
#include "platform/types.h"

class NimboListener;

// The loaded service library; unloads it when destroyed.
struct freelibrary_t {
    explicit freelibrary_t(HMODULE hModule) : m_hModule(hModule) {}
    ~freelibrary_t();
    freelibrary_t(const freelibrary_t&) = delete;
    freelibrary_t& operator=(const freelibrary_t&) = delete;

    HMODULE m_hModule;
};

class PyNimboWrapper : public PyCallback {
public:
    PyNimboWrapper();
    virtual ~PyNimboWrapper();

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

    // Whether an address is that of a PyNimboWrapper that has been
    // constructed and not yet destroyed. Safe on any thread.
    static bool IsLive(const void* address);

private:
    bool _CheckInitStatus();

    std::shared_ptr<freelibrary_t> m_spLibrary;
    std::shared_ptr<NimboListener> m_spListener;
    InterfacePtr<INimboCallback> m_pCallback;
    InterfacePtr<INimboKernel> m_pKernel;
    WString m_wstrExtendData;

    // Set-up and take-down against the object's other calls: Init, UnInit
    // and SetInitExtendData hold it alone, every other method shares it, so
    // that no call uses a kernel or listener that a concurrent UnInit is
    // releasing, and UnInit waits for the calls under way to finish. Taken
    // only with the interpreter lock released.
    std::shared_mutex m_rwState;
};

// The listener's forwarding function: one call of the wrapper's registered
// callable with (code,). A null or dead address does nothing.
void onReceiveSSOEvent(void* arg1, ENIMBOACTION_CODE arg2);
