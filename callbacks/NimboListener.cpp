#include "callbacks/NimboListener.h"

#include <cstring>
#include <new>

#include "client/InterfacePtr.h"
#include "diagnostics/DumpMsg.h"

namespace {

// Reads one text field into a record field or title buffer of `size`
// bytes. The library is asked to stay within the size with its terminator;
// whatever it writes, the buffer ends in a terminator within its size, so
// nothing reads past it later.
template <class Object>
void ReadField(Object* object, int field, char* buffer, std::uint32_t size) {
    object->GetField(field, buffer, size);
    buffer[size - 1] = '\0';
}

unsigned Hex(std::int32_t value) { return static_cast<unsigned>(value); }

}  // namespace

NimboListener::NimboListener()
    : m_resSignIn(NIMBO_RESULT_E_UNKNOWN),
      m_resSignOut(NIMBO_RESULT_E_UNKNOWN),
      m_resUserInfo(NIMBO_RESULT_E_UNKNOWN),
      m_pUserData(nullptr),
      m_pfnCallback(nullptr) {}

NimboListener::~NimboListener() = default;

HRESULT NimboListener::NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason, LONG_PTR data) {
    CsGuard lock(m_csLock);
    switch (static_cast<std::int32_t>(code)) {
    case NIMBO_ACTION_SIGNIN_RESULT:
        DumpMsgA("NimboListener::NimboCallback SignIn Callback, reason = %d", reason);
        m_resSignIn = ConvertReasonResult(reason);
        DumpMsgA("NimboListener::NimboCallback SignIn Callback, m_resSignIn = 0x%08X", Hex(m_resSignIn));
        _SignalOutcome(NIMBO_ACTION_SIGNIN_RESULT);
        break;
    case NIMBO_ACTION_SIGNOUT_RESULT:
        DumpMsgA("NimboListener::NimboCallback SignOut Callback, reason = 0x%d", reason);
        m_resSignOut = ConvertReasonResult(reason);
        DumpMsgA("NimboListener::NimboCallback SignOut Callback, m_resSignOut = 0x%08X", Hex(m_resSignOut));
        _SignalOutcome(NIMBO_ACTION_SIGNOUT_RESULT);
        break;
    case NIMBO_ACTION_GET_USERINFO_RESULT:
        DumpMsgA("NimboListener::NimboCallback GetUserInfo Callback, reason = 0x%08X", Hex(reason));
        m_resUserInfo = ConvertReasonResult(reason);
        if (m_resUserInfo != NIMBO_RESULT_S_OK) {
            m_pUserInfo.reset();
        } else {
            _CaptureUserInfo(data);
        }
        DumpMsgA("NimboListener::NimboCallback GetUserInfo Callback, m_resUserInfo = 0x%08X", Hex(m_resUserInfo));
        _SignalOutcome(NIMBO_ACTION_GET_USERINFO_RESULT);
        break;
    case NIMBO_ACTION_NOTIFY:
        // The tokens that sub-codes 5 and 6 carry as data are neither
        // logged nor kept.
        switch (reason) {
        case NIMBO_NOTIFY_UNKNOWN_MESSAGE:
            DumpMsgA("NimboListener::NimboCallback Get unknown notify message, 0x%08X",
                     static_cast<unsigned>(static_cast<std::uint64_t>(data) & 0xFFFFFFFFu));
            break;
        case NIMBO_NOTIFY_MEMBER_TOKEN_SET:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_SET");
            break;
        case NIMBO_NOTIFY_REFRESH_TOKEN_SET:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_SET");
            break;
        case NIMBO_NOTIFY_MEMBER_TOKEN_CLEAR:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_CLEAR");
            break;
        case NIMBO_NOTIFY_REFRESH_TOKEN_CLEAR:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_CLEAR");
            break;
        default:
            break;
        }
        break;
    case NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT:
        DumpMsgA("NimboListener::NimboCallback Token Callback, reason = 0x%d", reason);
        // Reason 2: the token has expired.
        if (reason == 2) _Forward(NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT);
        break;
    case NIMBO_ACTION_SSO_SIGNIN_RESULT:
        DumpMsgA(" SSO SignIn Callback, reason = 0x%d", reason);
        _Forward(NIMBO_ACTION_SSO_SIGNIN_RESULT);
        break;
    case NIMBO_ACTION_SSO_SIGNOUT_RESULT:
        DumpMsgA(" SSO SignOut Callback, reason = 0x%d", reason);
        _Forward(NIMBO_ACTION_SSO_SIGNOUT_RESULT);
        break;
    default:
        DumpMsgA("NimboListener::NimboCallback Unknown ActCode = %d", static_cast<int>(code));
        break;
    }
    return S_OK;
}

void NimboListener::_Forward(ENIMBOACTION_CODE code) {
    if (m_pfnCallback != nullptr) m_pfnCallback(m_pUserData, code);
}

void NimboListener::_CaptureUserInfo(LONG_PTR data) {
    INimboUserInfo* pUserInfo = reinterpret_cast<INimboUserInfo*>(data);
    if (pUserInfo == nullptr) {
        m_pUserInfo.reset();
        return;
    }
    pUserInfo->AddRef();

    std::shared_ptr<_stNimboUserInfo> record;
    try {
        record = std::make_shared<_stNimboUserInfo>();  // zero-filled
    } catch (const std::bad_alloc&) {
        // No record: the waiting method finds none.
        m_pUserInfo.reset();
        pUserInfo->Release();
        return;
    }

    InterfacePtr<INimboProfile> profile;
    InterfacePtr<INimboLinkList> links;
    pUserInfo->GetProfile(profile.Put());
    pUserInfo->GetLinks(links.Put());

    if (profile) {
        ReadField(profile.Get(), 1, record->szUserID, sizeof(record->szUserID));
        ReadField(profile.Get(), 2, record->szUserName, sizeof(record->szUserName));
        ReadField(profile.Get(), 3, record->szEmail, sizeof(record->szEmail));
    }

    if (links) {
        const std::uint32_t count = links->GetCount();
        char title[256];
        std::memset(title, 0, sizeof(title));
        for (std::uint32_t i = 0; i < count; ++i) {
            InterfacePtr<INimboLink> link;
            links->GetItem(i, link.Put());
            if (!link) continue;
            ReadField(link.Get(), 1, title, sizeof(title));
            if (std::strcmp(title, kSubsMgmtTitle) == 0) {
                ReadField(link.Get(), 2, record->szSubsMgmtLink, sizeof(record->szSubsMgmtLink));
            } else if (std::strcmp(title, kReferralProgramTitle) == 0) {
                ReadField(link.Get(), 2, record->szReferralProgramURL, sizeof(record->szReferralProgramURL));
            }
        }
    }

    // A waiting method that already took its copy keeps the old record.
    m_pUserInfo = std::move(record);

    profile.Clear();
    links.Clear();
    pUserInfo->Release();
}

bool NimboListener::WaitForAction(std::int32_t code) {
    std::shared_ptr<EventHandle> event;
    {
        CsGuard lock(m_csLock);
        if (m_mapEvents.find(code) == m_mapEvents.end()) _CreateActionEvent(code);
        auto it = m_mapEvents.find(code);
        if (it != m_mapEvents.end()) event = it->second;
    }
    // Without an event (it could not be made) the wait fails at once.
    if (!event) return false;
    const DWORD result = platform::WaitForEvent(event->Get());
    event.reset();
    return result == 0;
}

void NimboListener::ResetAction(std::int32_t code) {
    CsGuard lock(m_csLock);
    auto pending = m_mapPending.find(code);
    if (pending != m_mapPending.end()) {
        // This cycle takes one delivered outcome. Another one that has
        // already come belongs to an overlapping call of the same code: its
        // event stays signalled and its slot stays as it is.
        if (--pending->second > 0) return;
        m_mapPending.erase(pending);
    }
    auto it = m_mapEvents.find(code);
    if (it != m_mapEvents.end()) _SignalAction(code);
    switch (code) {
    case NIMBO_ACTION_SIGNIN_RESULT:
        m_resSignIn = NIMBO_RESULT_E_UNKNOWN;
        break;
    case NIMBO_ACTION_SIGNOUT_RESULT:
        m_resSignOut = NIMBO_RESULT_E_UNKNOWN;
        break;
    case NIMBO_ACTION_GET_USERINFO_RESULT:
        m_resUserInfo = NIMBO_RESULT_E_UNKNOWN;
        m_pUserInfo.reset();
        break;
    default:
        break;
    }
    m_mapEvents.erase(code);
}

void NimboListener::_CreateActionEvent(std::int32_t code) {
    if (m_mapEvents.find(code) != m_mapEvents.end()) return;
    try {
        m_mapEvents.emplace(code, std::make_shared<EventHandle>());
    } catch (const std::bad_alloc&) {
        // No entry: signalling does nothing and a wait fails at once.
    }
}

void NimboListener::_SignalOutcome(std::int32_t code) {
    try {
        ++m_mapPending[code];
    } catch (const std::bad_alloc&) {
        // Uncounted: the outcome still signals, as without the count.
    }
    _SignalAction(code);
}

void NimboListener::_SignalAction(std::int32_t code) {
    if (m_mapEvents.find(code) == m_mapEvents.end()) _CreateActionEvent(code);
    auto it = m_mapEvents.find(code);
    if (it == m_mapEvents.end()) return;
    std::shared_ptr<EventHandle> event = it->second;
    platform::SignalEvent(event->Get());
}
