// What the stand-in's tests share: a recording callback, a gate that a
// callback can wait at, and the guard that stops the stand-in's threads
// before a test's own objects go, on every way out of the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "client/NimboInterfaces.h"
#include "standin/nimbolib/KernelCore.h"
#include "standin/nimbolib/NimboStandin.h"

namespace standin_test {

using namespace std::chrono_literals;

// Every bounded wait of these tests: many times what a healthy run takes on
// two busy processors under the sanitizers.
constexpr auto kPatience = 60s;
constexpr std::int32_t kPatienceMs = 60000;

// One callback as the test callback saw it.
struct Seen {
    std::int32_t code;
    std::int32_t reason;
    LONG_PTR data;
    std::thread::id thread;
    bool onStandinThread;
};

// An INimboCallback that counts its references and remembers every call;
// a hook may run inside the call.
class TestCallback final : public INimboCallback {
public:
    HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_INimboCallback) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG NIMBO_STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG NIMBO_STDMETHODCALLTYPE Release() override { return --m_cRef; }

    HRESULT NIMBO_STDMETHODCALLTYPE NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason, LONG_PTR data) override {
        if (hook) hook(code, reason, data);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(Seen{code, reason, data, std::this_thread::get_id(), NimboStandin_OnStandinThread() == 1});
        m_cv.notify_all();
        return S_OK;
    }

    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return m_seen.size() >= count; });
    }
    std::vector<Seen> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    std::atomic<ULONG> m_cRef{1};
    // Set only while no stand-in thread can call: before the deliveries
    // start, and by Settle after they have stopped.
    std::function<void(std::int32_t, std::int32_t, LONG_PTR)> hook;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
};

// A one-shot gate that a callback can block on, with a bounded wait.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

// Made after everything that a test's callbacks use (it is destroyed
// before them), it stops the stand-in's calls into them on every way out of
// the test, a failed assertion included: opens the gates that a callback
// may wait at, takes the kernel's callbacks away (Uninitialize waits for the
// running ones), ends every burst and the worker's deliveries, and waits
// until no callback runs. Only then do the hooks go. Should a callback
// still run after all that, the run is ended here: going on would let it
// use a frame that is gone.
class Settle {
public:
    Settle(INimboKernel* const& pKernel, std::initializer_list<TestCallback*> callbacks,
           std::initializer_list<Gate*> gates = {})
        : m_pKernel(pKernel), m_callbacks(callbacks), m_gates(gates) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;

    ~Settle() {
        for (Gate* gate : m_gates) gate->Open();
        NimboStandin_SetUninitPatience(kPatienceMs);
        const std::int64_t timeouts = NimboStandin_Stat(NIMBO_STANDIN_STAT_UNINIT_TIMEOUTS);
        if (m_pKernel) m_pKernel->Uninitialize();
        const bool gaveUp = NimboStandin_Stat(NIMBO_STANDIN_STAT_UNINIT_TIMEOUTS) != timeouts;
        NimboStandin_Reset();
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (standin::CallbacksRunning() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (gaveUp || standin::CallbacksRunning() > 0) {
            std::fprintf(stderr, "a callback of the stand-in still runs after %lld s; ending the run\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPatience).count()));
            std::fflush(stderr);
            std::abort();
        }
        for (TestCallback* callback : m_callbacks) callback->hook = nullptr;
    }

private:
    INimboKernel* const& m_pKernel;
    std::vector<TestCallback*> m_callbacks;
    std::vector<Gate*> m_gates;
};

}  // namespace standin_test
