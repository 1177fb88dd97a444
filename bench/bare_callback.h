// The least that a host of the service library must do to wait for an
// outcome: an INimboCallback whose sign-in outcome bumps a counter under a
// mutex and wakes the waiter through a condition variable. No listener, no
// events, no interpreter. The round trip of a sign-in answered to it is
// the stand-in library's own work plus the two thread switches of any
// blocking call over an asynchronous answer, the figure that the module's
// SignIn is held against.
//
// Header-only: the native benchmarks and the Python limits extension both
// use it, so that the figure is the same mechanism in both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client/NimboInterfaces.h"
#include "platform/types.h"

namespace nimbo_bench {

// A callback that is not reference-counted: its owner outlives the kernel
// it is handed to.
class UncountedCallback : public INimboCallback {
public:
    HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG NIMBO_STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG NIMBO_STDMETHODCALLTYPE Release() override { return 1; }
};

class BareCallback final : public UncountedCallback {
public:
    HRESULT NIMBO_STDMETHODCALLTYPE NimboCallback(ENIMBOACTION_CODE code, std::int32_t, LONG_PTR) override {
        if (code != NIMBO_ACTION_SIGNIN_RESULT) return S_OK;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_answered;
        }
        m_cv.notify_one();
        return S_OK;
    }

    // Blocks until `answers` sign-in outcomes have come in all.
    void WaitFor(std::uint64_t answers) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_answered >= answers; });
    }

    std::uint64_t Answered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_answered = 0;
};

}  // namespace nimbo_bench
