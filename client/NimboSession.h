// NimboSession: what one Init sets up, the loaded library, its kernel, the
// callback interface handed to the kernel and the listener behind it.
//
// The wrapper holds its current session through a shared pointer, and
// every call that uses the kernel holds a copy for as long as it does, so a
// take-down never releases a kernel or a library under a call: the last
// holder releases them ("rundown" by reference count). A take-down only
// takes the session out of the wrapper, closes its listener and
// uninitialises the kernel; it waits for nobody.
#pragma once

#include <memory>

#include "client/InterfacePtr.h"
#include "client/NimboInterfaces.h"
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

struct NimboSession {
    NimboSession() = default;
    NimboSession(const NimboSession&) = delete;
    NimboSession& operator=(const NimboSession&) = delete;
    // Releases the callback interface and the kernel, then the listener,
    // then lets the library go.
    ~NimboSession();

    std::shared_ptr<freelibrary_t> m_spLibrary;
    std::shared_ptr<NimboListener> m_spListener;
    InterfacePtr<INimboCallback> m_pCallback;
    InterfacePtr<INimboKernel> m_pKernel;
};

// A new, empty session whose last holder releases it where that is safe:
// on the spot, unless the last holder is a library thread inside one of
// the library's callbacks or the listener still has a callback under way;
// then on a thread of the module's own, once the listener is idle, so that
// the library is never unloaded under a thread that is still inside it.
// The last holder must not hold the interpreter lock. Null when memory ran
// out.
std::shared_ptr<NimboSession> MakeSession();
