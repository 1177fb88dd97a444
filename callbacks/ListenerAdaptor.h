// The COM object that the service library holds as its INimboCallback. It
// keeps the listener alive through a shared pointer and forwards each
// callback to it; its reference count lives in CRefUnknown.
#pragma once

#include <atomic>
#include <memory>

#include "client/NimboInterfaces.h"
#include "platform/types.h"

class NimboListener;

// A call through the IUnknown view of a non-delegating part. COM's layout
// makes it the matching non-delegating operation; C++'s dynamic type check
// does not know that layout, so that check is left out for such calls.
#if defined(__has_attribute)
#if __has_attribute(no_sanitize)
#define NIMBO_COM_LAYOUT_CALL __attribute__((no_sanitize("vptr")))
#endif
#endif
#ifndef NIMBO_COM_LAYOUT_CALL
#define NIMBO_COM_LAYOUT_CALL
#endif

// The non-delegating face of an object: the same three shapes as IUnknown,
// so that a pointer to this part can be handed out as an IUnknown.
struct INonDelegatingUnknown {
    virtual HRESULT NIMBO_STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG NIMBO_STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG NIMBO_STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Reference counting with interlocked operations. Never aggregated here:
// the owner is always the object's own non-delegating part.
class CRefUnknown : public INonDelegatingUnknown {
public:
    CRefUnknown();
    HRESULT NIMBO_STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NIMBO_STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG NIMBO_STDMETHODCALLTYPE NonDelegatingRelease() override;
    virtual ~CRefUnknown();
    CRefUnknown(const CRefUnknown&) = delete;
    CRefUnknown& operator=(const CRefUnknown&) = delete;

protected:
    // The object to which the IUnknown operations of the derived class's
    // interfaces forward.
    IUnknown* m_pOwner;
    std::atomic<LONG> m_cRef;
};

class NimboListenerAdaptor : public INimboCallback, public CRefUnknown {
public:
    explicit NimboListenerAdaptor(std::shared_ptr<NimboListener> listener);

    // INimboCallback's IUnknown: forwarded to the owner.
    NIMBO_COM_LAYOUT_CALL HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    NIMBO_COM_LAYOUT_CALL ULONG NIMBO_STDMETHODCALLTYPE AddRef() override;
    NIMBO_COM_LAYOUT_CALL ULONG NIMBO_STDMETHODCALLTYPE Release() override;
    HRESULT NIMBO_STDMETHODCALLTYPE NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason,
                                                  LONG_PTR data) override;

    HRESULT NIMBO_STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ~NimboListenerAdaptor() override;

private:
    std::shared_ptr<NimboListener> m_pListener;
};

// Makes an adaptor for the listener. On success *ppCallback holds its
// INimboCallback with one reference that the caller owns. E_POINTER for an
// empty listener, E_OUTOFMEMORY when the adaptor cannot be allocated; in
// both cases *ppCallback is not touched.
HRESULT CreateListenerAdaptor(std::shared_ptr<NimboListener> listener, INimboCallback** ppCallback);
