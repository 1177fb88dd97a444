#include "client/NimboSession.h"

#include <exception>
#include <new>
#include <thread>

#include "callbacks/NimboListener.h"
#include "platform/platform.h"

freelibrary_t::~freelibrary_t() {
    if (m_hModule != nullptr) platform::FreeModule(m_hModule);
}

NimboSession::~NimboSession() {
    m_pCallback.Clear();
    m_pKernel.Clear();
    m_spListener.reset();
    m_spLibrary.reset();
}

namespace {

void ReleaseSession(NimboSession* session) {
    NimboListener* listener = session->m_spListener.get();
    const bool safeHere = !NimboListener::IsDeliveringOnThisThread() && (listener == nullptr || listener->IsIdle());
    if (safeHere) {
        delete session;
        return;
    }
    try {
        std::thread([session] {
            if (session->m_spListener) session->m_spListener->WaitUntilIdle();
            delete session;
        }).detach();
    } catch (const std::exception&) {
        // No thread to release it on (std::system_error, or std::bad_alloc
        // for the thread's start): the session, and with it the library,
        // stays. Leaking it is safe; unloading the library under a thread
        // that runs in it is not.
    }
}

}  // namespace

std::shared_ptr<NimboSession> MakeSession() {
    NimboSession* session = new (std::nothrow) NimboSession();
    if (session == nullptr) return nullptr;
    try {
        return std::shared_ptr<NimboSession>(session, ReleaseSession);
    } catch (const std::bad_alloc&) {
        // shared_ptr has already run the deleter on the session.
        return nullptr;
    }
}
