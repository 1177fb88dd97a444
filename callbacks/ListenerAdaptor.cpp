#include "callbacks/ListenerAdaptor.h"

#include <new>
#include <utility>

#include "callbacks/NimboListener.h"
#include "diagnostics/DumpMsg.h"

namespace {

// A count as the reference-counting operations report it: never below 1
// while the object lives.
ULONG AtLeastOne(LONG count) { return count < 1 ? 1u : static_cast<ULONG>(count); }

}  // namespace

// ------------------------------------------------------------ CRefUnknown

CRefUnknown::CRefUnknown()
    // The non-delegating part has IUnknown's three slots in IUnknown's
    // order, so it serves as the object's IUnknown.
    : m_pOwner(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))), m_cRef(0) {}

CRefUnknown::~CRefUnknown() = default;

HRESULT CRefUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CRefUnknown::NonDelegatingAddRef() { return AtLeastOne(m_cRef.fetch_add(1) + 1); }

ULONG CRefUnknown::NonDelegatingRelease() {
    // fetch_sub returns the old value, so 1 gives 0 and deletes, while 3 gives 2. The local copy
    // matters: after the decrement another thread's release may already have deleted the object.
    const LONG count = m_cRef.fetch_sub(1) - 1;
    if (count == 0) {
        // Guards against a release that the destructor might cause.
        m_cRef.store(1);
        delete this;
        return 0;
    }
    return AtLeastOne(count);
}

// ------------------------------------------------------------ NimboListenerAdaptor

NimboListenerAdaptor::NimboListenerAdaptor(std::shared_ptr<NimboListener> listener)
    : m_pListener(std::move(listener)) {}

NimboListenerAdaptor::~NimboListenerAdaptor() { m_pListener.reset(); }

HRESULT NimboListenerAdaptor::QueryInterface(REFIID riid, void** ppv) { return m_pOwner->QueryInterface(riid, ppv); }

ULONG NimboListenerAdaptor::AddRef() { return m_pOwner->AddRef(); }

ULONG NimboListenerAdaptor::Release() { return m_pOwner->Release(); }

HRESULT NimboListenerAdaptor::NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason, LONG_PTR data) {
    // The delivery counts from here, before anything else runs, so that the
    // listener never reads as idle while a library thread is on its way
    // into it; it counts out as this returns.
    NimboListener::DeliveryScope delivery(m_pListener.get());
    DumpMsgA("NimboListenerAdaptor::NimboCallback");
    if (!m_pListener) return E_UNEXPECTED;
    return m_pListener->NimboCallback(code, reason, data);
}

HRESULT NimboListenerAdaptor::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_INimboCallback) {
        if (ppv == nullptr) return E_POINTER;
        INimboCallback* callback = this;
        *ppv = callback;
        // Lands in NonDelegatingAddRef by way of m_pOwner, so this reference belongs to the
        // caller.
        callback->AddRef();
        return S_OK;
    }
    return CRefUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ------------------------------------------------------------ factory

HRESULT CreateListenerAdaptor(std::shared_ptr<NimboListener> listener, INimboCallback** ppCallback) {
    if (!listener) return E_POINTER;
    NimboListenerAdaptor* adaptor = new (std::nothrow) NimboListenerAdaptor(std::move(listener));
    if (adaptor == nullptr) return E_OUTOFMEMORY;
    // The count starts at 0, so this temporary reference holds the object during the query. On
    // success the count runs 1, 2, 1; on failure 1, 0, and the release below deletes the adaptor.
    adaptor->NonDelegatingAddRef();
    void* pv = nullptr;
    // A null ppCallback is passed on as null, which makes the query return E_POINTER before
    // anything is written.
    const HRESULT hr = adaptor->NonDelegatingQueryInterface(IID_INimboCallback, ppCallback != nullptr ? &pv : nullptr);
    if (SUCCEEDED(hr)) *ppCallback = static_cast<INimboCallback*>(pv);
    adaptor->NonDelegatingRelease();
    return hr;
}
