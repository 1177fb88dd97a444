/*
 * Implements a COM-style kernel object that answers from scripted and stored state, together with
 * the factory that hands it out. Apart from AddRef and Release, an interface call builds a
 * CallRecord, notes what the caller passed, settles on an HRESULT and hands the record to the
 * State singleton through Done. Where an operation can be scripted, the scripted code is looked up
 * before the kernel's own checks. The object holds nothing but a shared KernelCore, which keeps
 * the reference count and the initialised state and is what the asynchronous requests pass on to
 * StartOutcome.
 */
#include "standin/nimbolib/StandinKernel.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "standin/nimbolib/Delivery.h"
#include "standin/nimbolib/KernelCore.h"
#include "standin/nimbolib/State.h"
#include "standin/nimbolib/UserInfo.h"

namespace standin {

namespace {

// Longest text that a record copies from a caller's pointer.
constexpr std::size_t kMaxRecordedText = 1u << 20;

// Stops at the terminator or after 1,048,576 characters, whichever comes first. The limit is
// tested before text[n] is read, so the character at the limit itself is not touched. The pointer
// must not be null; the callers check that.
std::size_t BoundedLength(const char* text) {
    std::size_t n = 0;
    while (n < kMaxRecordedText && text[n] != '\0') ++n;
    return n;
}

// Counts WCHAR units, not bytes, so the same limit covers sizeof(WCHAR) times as much memory.
std::size_t BoundedLength(const WCHAR* text) {
    std::size_t n = 0;
    while (n < kMaxRecordedText && text[n] != 0) ++n;
    return n;
}

// Deletes itself when the last reference goes, so it must live on the heap. The core is shared and
// can outlive it: State keeps the core in its table after destruction, until a reset drops it.
class StandinKernel final : public INimboKernel {
public:
    // Takes one reference on the creator's behalf, which is why CreateKernel hands the pointer out
    // without an AddRef of its own.
    StandinKernel() : m_spCore(State::Get().NewKernel()) {
        m_spCore->AddComRef();
        KernelBorn();
    }

    // Runs from Release once the count is zero. m_spCore is still valid throughout the body,
    // because members are destroyed only after it, so the id can still be read for the last
    // record.
    ~StandinKernel() {
        // A kernel released while initialised stops its callbacks first.
        const bool wasInitialized = m_spCore->IsInitialized();
        // A false result from Stop is only counted; destruction goes on regardless.
        if (wasInitialized && !m_spCore->Stop(State::Get().UninitPatience())) State::Get().CountUninitTimeout();
        // The state first: whoever waits for the record sees the kernel
        // destroyed.
        State::Get().KernelDestroyed(m_spCore->Id());
        CallRecord record = NewCall(NIMBO_STANDIN_OP_DESTROYED);
        // Uses the value read before Stop, so item is 1 when the kernel was still initialised at
        // its final release.
        record.call.item = wasInitialized ? 1 : 0;
        State::Get().Record(std::move(record));
        KernelGone();
    }

    std::int32_t Id() const { return m_spCore->Id(); }

    // -------------------------------------------------------------- IUnknown
    HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        CallRecord record = NewCall(NIMBO_STANDIN_OP_QUERY_INTERFACE);
        record.call.pointerNull = ppvObject ? 0 : 1;
        HRESULT hr = E_POINTER;
        if (ppvObject) {
            // Only IID_IUnknown is answered. Any other id gets E_NOINTERFACE and a nulled out
            // pointer, as COM requires.
            if (riid == IID_IUnknown) {
                *ppvObject = static_cast<INimboKernel*>(this);
                // The pointer handed out is a new reference that the caller has to release.
                AddRef();
                hr = S_OK;
            } else {
                *ppvObject = nullptr;
                hr = E_NOINTERFACE;
            }
        }
        return Done(std::move(record), hr);
    }

    ULONG NIMBO_STDMETHODCALLTYPE AddRef() override { return m_spCore->AddComRef(); }

    ULONG NIMBO_STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because neither the object nor its m_spCore may be touched
        // after the delete.
        const ULONG count = m_spCore->ReleaseComRef();
        if (count == 0) delete this;
        return count;
    }

    // -------------------------------------------------------------- 3, 4
    HRESULT NIMBO_STDMETHODCALLTYPE Initialize(LPCSTR szProductSID, INimboCallback* pCallback) override {
        // pointerNull describes the product SID here, while a null callback shows up as a recorded
        // pointer of 0. With nothing scripted, ReturnCodeFor leaves hr at S_OK and the core is
        // started. A scripted failure returns without calling Start, so the core stays as it was.
        CallRecord record = NewCall(3);
        record.call.pointerNull = szProductSID ? 0 : 1;
        if (szProductSID) record.SetNarrow(szProductSID, BoundedLength(szProductSID));
        record.call.pointer = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(pCallback));
        HRESULT hr = S_OK;
        State::Get().ReturnCodeFor(3, &hr);
        if (hr == S_OK) m_spCore->Start(pCallback, szProductSID);
        return Done(std::move(record), hr);
    }

    HRESULT NIMBO_STDMETHODCALLTYPE Uninitialize() override {
        // Returns S_OK even when Stop reports false; such a case shows only in the timeout
        // counter. A scripted failure skips Stop, so the kernel stays in its present state.
        CallRecord record = NewCall(4);
        HRESULT hr = S_OK;
        State::Get().ReturnCodeFor(4, &hr);
        if (hr == S_OK && !m_spCore->Stop(State::Get().UninitPatience())) State::Get().CountUninitTimeout();
        return Done(std::move(record), hr);
    }

    // -------------------------------------------------------------- 5
    HRESULT NIMBO_STDMETHODCALLTYPE Configure(int itemId, void* pData, std::uint32_t* pSize) override {
        // Works in two passes: the first copies the payload into the record, the second,
        // ApplyConfigure, acts on it. A refused call therefore still shows what the caller sent.
        State& state = State::Get();
        CallRecord record = NewCall(5);
        record.call.item = itemId;
        record.call.pointerNull = pData ? 0 : 1;
        record.call.sizeNull = pSize ? 0 : 1;
        record.call.sizeIn = pSize ? static_cast<std::int32_t>(*pSize) : 0;
        record.call.pointer = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(pData));

        // What arrived, before anything is answered.
        switch (itemId) {
            case NIMBOCFG_SET_QUAY_FOLDER:
            case NIMBOCFG_SET_EXTEND_DATA:
                if (pData) {
                    // The length of these items comes from the terminator; *pSize is recorded but
                    // does not bound the text.
                    const auto* text = static_cast<const WCHAR*>(pData);
                    record.SetWide(text, BoundedLength(text));
                }
                break;
            case NIMBOCFG_SET_SSO_ENABLE:
                if (pData) {
                    std::int32_t value;
                    // pData must give four readable bytes. Copying them with memcpy puts no
                    // alignment demand on the caller.
                    std::memcpy(&value, pData, sizeof(value));
                    record.SetValue(value);
                }
                break;
            case NIMBOCFG_SET_MEMBER_TOKEN:
            case NIMBOCFG_SET_REFRESH_TOKEN:
                if (pData && pSize) {
                    // Tokens are counted bytes, so they need no terminator and may contain zeros.
                    // With *pSize at 2,000,000 only the first 1,048,576 bytes are kept.
                    const std::size_t length = *pSize < kMaxRecordedText ? *pSize : kMaxRecordedText;
                    record.SetNarrow(static_cast<const char*>(pData), length);
                }
                break;
            default:
                break;
        }

        HRESULT hr = S_OK;
        // A scripted failure ends the call before any state changes. A scripted S_OK falls
        // through, so the item still takes effect and its arguments are still checked.
        if (state.ConfigureReturnCodeFor(itemId, &hr) && hr != S_OK) return Done(std::move(record), hr);
        hr = ApplyConfigure(itemId, pData, pSize, record);
        return Done(std::move(record), hr);
    }

    // -------------------------------------------------------------- 7, 10
    HRESULT NIMBO_STDMETHODCALLTYPE ReadAccessToken(char* buffer, int capacity, int* pLength) override {
        // The two readers differ in their answer to an empty text: a missing access token has its
        // own code, an empty sign-in URL is a plain failure.
        return Read(7, NIMBO_STANDIN_TEXT_ACCESS_TOKEN, NIMBO_STANDIN_KERNEL_E_NO_ACCTOKEN, buffer, capacity, pLength);
    }

    HRESULT NIMBO_STDMETHODCALLTYPE ReadSignInUrl(char* buffer, int capacity, int* pLength) override {
        return Read(10, NIMBO_STANDIN_TEXT_SIGNIN_URL, NIMBO_STANDIN_KERNEL_E_FAIL, buffer, capacity, pLength);
    }

    // -------------------------------------------------------------- 13, 14, 15
    HRESULT NIMBO_STDMETHODCALLTYPE StartSignIn(LPCSTR szAccessToken) override {
        CallRecord record = NewCall(13);
        record.call.pointerNull = szAccessToken ? 0 : 1;
        std::string token;
        if (szAccessToken) {
            record.SetNarrow(szAccessToken, BoundedLength(szAccessToken));
            // A separate copy, because Start moves the record into the log before it uses the
            // token. A null argument leaves the token empty.
            token = record.data;
        }
        return Start(std::move(record), 13, NIMBO_ACTION_SIGNIN_RESULT, Effect::SignIn, token);
    }

    HRESULT NIMBO_STDMETHODCALLTYPE StartSignOut() override {
        return Start(NewCall(14), 14, NIMBO_ACTION_SIGNOUT_RESULT, Effect::SignOut, std::string());
    }

    HRESULT NIMBO_STDMETHODCALLTYPE RequestUserInfo() override {
        return Start(NewCall(15), 15, NIMBO_ACTION_GET_USERINFO_RESULT, Effect::None, std::string());
    }

    // -------------------------------------------------------------- never called
    HRESULT NIMBO_STDMETHODCALLTYPE Reserved6() override { return NotImplemented(6); }
    HRESULT NIMBO_STDMETHODCALLTYPE Reserved8() override { return NotImplemented(8); }
    HRESULT NIMBO_STDMETHODCALLTYPE Reserved9() override { return NotImplemented(9); }
    HRESULT NIMBO_STDMETHODCALLTYPE Reserved11() override { return NotImplemented(11); }
    HRESULT NIMBO_STDMETHODCALLTYPE Reserved12() override { return NotImplemented(12); }

private:
    CallRecord NewCall(std::int32_t op) const { return State::Get().NewCall(op, m_spCore->Id()); }

    // Consumes the record, so anything still needed from it must be copied beforehand. The result
    // is set first because the record becomes visible to waiting threads inside Record.
    static HRESULT Done(CallRecord&& record, HRESULT hr) {
        record.call.result = hr;
        State::Get().Record(std::move(record));
        return hr;
    }

    // Logs the attempt under its own number and refuses it; no scripted code is consulted here.
    HRESULT NotImplemented(std::int32_t op) { return Done(NewCall(op), NIMBO_STANDIN_E_NOTIMPL); }

    // The kernel's own answer to Configure, once any scripted refusal is past.
    HRESULT ApplyConfigure(int itemId, void* pData, std::uint32_t* pSize, const CallRecord& record) {
        State& state = State::Get();
        switch (itemId) {
            case NIMBOCFG_SET_QUAY_FOLDER:
            case NIMBOCFG_SET_EXTEND_DATA:
                return pData ? S_OK : NIMBO_STANDIN_KERNEL_E_FAIL;
            case NIMBOCFG_SET_SSO_ENABLE:
                if (!pData) return NIMBO_STANDIN_KERNEL_E_FAIL;
                // Relies on the value the first pass in Configure decoded from the same non-null
                // pData.
                state.SetSSOEnable(record.call.value);
                return S_OK;
            case NIMBOCFG_SET_MEMBER_TOKEN:
            case NIMBOCFG_SET_REFRESH_TOKEN:
                if (!pData || !pSize) return NIMBO_STANDIN_KERNEL_E_FAIL;
                // SetText takes its string by value, so record.data is copied and the record still
                // carries the token when Done logs it.
                state.SetText(itemId == NIMBOCFG_SET_MEMBER_TOKEN ? NIMBO_STANDIN_TEXT_MEMBER_TOKEN
                                                                  : NIMBO_STANDIN_TEXT_REFRESH_TOKEN,
                              record.data);
                return S_OK;
            case NIMBOCFG_GET_MEMBER_TOKEN:
            case NIMBOCFG_GET_REFRESH_TOKEN: {
                if (!pData || !pSize) return NIMBO_STANDIN_KERNEL_E_FAIL;
                // Written straight from the service's text, without a copy.
                HRESULT hr = S_OK;
                state.WithText(itemId == NIMBOCFG_GET_MEMBER_TOKEN ? NIMBO_STANDIN_TEXT_MEMBER_TOKEN
                                                                   : NIMBO_STANDIN_TEXT_REFRESH_TOKEN,
                               [&](const std::string& token) {
                                   std::uint32_t written = 0;
                                   hr = WriteOut(token, static_cast<char*>(pData), *pSize, &written);
                                   // *pSize is the capacity going in and the written length coming
                                   // out. On failure it keeps the caller's value.
                                   if (hr == S_OK) *pSize = written;
                               });
                return hr;
            }
            default:
                return NIMBO_STANDIN_KERNEL_E_FAIL;
        }
    }

    // A reader's text into the caller's buffer: whole with its terminator,
    // or refused when it does not fit; filled to the end when so switched.
    static HRESULT WriteOut(const std::string& text, char* buffer, std::uint32_t capacity, std::uint32_t* pWritten) {
        if (!buffer || capacity == 0) return NIMBO_STANDIN_KERNEL_E_FAIL;
        // This runs inside the WithText callbacks, and State::Record calls Flag with the mutex
        // held, so Flag must not take that mutex.
        const bool unterminated = State::Get().Flag(NIMBO_STANDIN_FLAG_UNTERMINATED_READERS);
        // The terminator counts towards the size: a text of 4 bytes needs a capacity of 5, and 4
        // is refused. With the switch on, the check is skipped and WriteText deals with the
        // capacity.
        if (!unterminated && text.size() + 1 > capacity) return NIMBO_STANDIN_KERNEL_E_FAIL;
        *pWritten = WriteText(text, buffer, capacity, unterminated);
        return S_OK;
    }

    HRESULT Read(std::int32_t op, std::int32_t which, HRESULT whenEmpty, char* buffer, int capacity, int* pLength) {
        State& state = State::Get();
        CallRecord record = NewCall(op);
        record.call.pointerNull = buffer ? 0 : 1;
        record.call.sizeNull = pLength ? 0 : 1;
        record.call.sizeIn = capacity;
        record.call.lengthIn = pLength ? *pLength : 0;
        record.call.pointer = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(buffer));
        HRESULT hr = S_OK;
        // A scripted S_OK does more than confirm success: it also bypasses the initialised check
        // and the empty-text check, so an empty text can then be read as a success.
        const bool scripted = state.ReturnCodeFor(op, &hr);
        if (scripted && hr != S_OK) return Done(std::move(record), hr);
        // The kernel's own lock first, never inside the service's.
        const bool initialized = scripted || m_spCore->IsInitialized();
        // Written straight from the service's text, without a copy.
        state.WithText(which, [&](const std::string& text) {
            if (!initialized) {
                hr = NIMBO_STANDIN_KERNEL_E_NO_INIT;
            } else if (!scripted && text.empty()) {
                hr = whenEmpty;
            } else if (capacity <= 0) {
                // Has to be refused before the cast below, where a capacity of -1 would become
                // 4294967295.
                hr = NIMBO_STANDIN_KERNEL_E_FAIL;
            } else {
                std::uint32_t written = 0;
                hr = WriteOut(text, buffer, static_cast<std::uint32_t>(capacity), &written);
                // pLength is optional and is written only on success.
                if (hr == S_OK && pLength) *pLength = static_cast<int>(written);
            }
        });
        return Done(std::move(record), hr);
    }

    HRESULT Start(CallRecord&& record, std::int32_t op, std::int32_t action, Effect effect, const std::string& token) {
        HRESULT hr = S_OK;
        // A scripted code replaces the initialised check altogether, so a scripted S_OK starts an
        // outcome even on a kernel that was not initialised.
        if (!State::Get().ReturnCodeFor(op, &hr)) {
            hr = m_spCore->IsInitialized() ? S_OK : NIMBO_STANDIN_KERNEL_E_NO_INIT;
        }
        // Recorded before the outcome starts, so that a control call waiting
        // for this call sees it before any held outcome can be released.
        Done(std::move(record), hr);
        if (hr == S_OK) StartOutcome(m_spCore, action, effect, token);
        return hr;
    }

    std::shared_ptr<KernelCore> m_spCore;
};

}  // namespace

// A null ppKernel yields E_POINTER whatever the mode. Otherwise the out pointer is nulled first,
// so it holds null on each path that creates no kernel.
std::int32_t CreateKernel(INimboKernel** ppKernel, FactoryMode mode) {
    CallRecord record = State::Get().NewCall(NIMBO_STANDIN_OP_CREATE, 0);
    record.call.pointerNull = ppKernel ? 0 : 1;
    record.call.item = static_cast<std::int32_t>(mode);
    HRESULT hr = E_POINTER;
    if (ppKernel) {
        *ppKernel = nullptr;
        switch (mode) {
            case FactoryMode::Normal: {
                // With nothrow, a failed allocation of the object gives null and becomes
                // E_OUTOFMEMORY instead of an exception crossing the interface.
                auto* pKernel = new (std::nothrow) StandinKernel();
                if (pKernel) {
                    // The record began with kernel id 0, since the id exists only once the
                    // constructor has obtained a core.
                    record.call.kernelId = pKernel->Id();
                    *ppKernel = pKernel;
                    hr = S_OK;
                } else {
                    hr = E_OUTOFMEMORY;
                }
                break;
            }
            case FactoryMode::NegativeStatus:
                hr = E_FAIL;
                break;
            case FactoryMode::NullKernel:
            case FactoryMode::NoExport:
                // Success with a null kernel: callers must test the pointer as well as the status.
                hr = S_OK;
                break;
        }
    }
    record.call.result = hr;
    State::Get().Record(std::move(record));
    return hr;
}

}  // namespace standin
