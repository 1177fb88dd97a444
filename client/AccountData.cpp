// Tokens and account information: the four readers, the two token
// writers, the user's profile and the extend data handed over at Init.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "callbacks/NimboListener.h"
#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "diagnostics/DumpMsg.h"
#include "platform/utf.h"

namespace {

// The text that a reader's kernel call left in its buffer, as a str, or
// None when the kernel refused. The text ends at its first NUL; text that
// fills the whole buffer without one is taken as all of the buffer's bytes
// and never read past it.
PyObject* ReaderResult(NimboResult result, const char* buffer) {
    if (result != NIMBO_RESULT_S_OK) Py_RETURN_NONE;
    const std::size_t length = strnlen(buffer, NIMBO_TEXT_BUFFER_SIZE);
    return PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(length), nullptr);
}

// One reader's run: the check and the kernel call with the interpreter
// lock released and the object's state shared, then the result under the
// lock again.
template <class Check, class Read>
PyObject* ReadText(std::shared_mutex& stateLock, Check&& checkInitStatus, Read&& read) {
    char buffer[NIMBO_TEXT_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof(buffer));
    NimboResult result = NIMBO_RESULT_E_NO_INIT;
    bool ready;
    {
        GilReleaseScope gil;
        std::shared_lock<std::shared_mutex> state(stateLock);
        ready = checkInitStatus();
        if (ready) result = ConvertReturnResult(read(buffer));
    }
    if (!ready) Py_RETURN_NONE;
    return ReaderResult(result, buffer);
}

// One token writer's run, with the interpreter lock released throughout.
template <class Check, class Write>
NimboResult WriteToken(std::shared_mutex& stateLock, const char* qualifiedName, const WCHAR* reasonFormat,
                       CHAR* token, Check&& checkInitStatus, Write&& write) {
    GilReleaseScope gil;
    std::shared_lock<std::shared_mutex> state(stateLock);
    NIMBO_TRACE_ENTRY(qualifiedName);
    if (!checkInitStatus()) return NIMBO_RESULT_E_NO_INIT;
    std::uint32_t length = token != nullptr ? static_cast<std::uint32_t>(std::strlen(token)) : 0;
    const NimboResult result = ConvertReturnResult(write(token, &length));
    DumpMsgW(reasonFormat, static_cast<unsigned>(result));
    return result;
}

}  // namespace

PyObject* PyNimboWrapper::GetSignInUrl() {
    return ReadText(m_rwState, [this] { return _CheckInitStatus(); }, [this](char* buffer) {
        int length = 0;
        return m_pKernel->ReadSignInUrl(buffer, NIMBO_TEXT_BUFFER_SIZE, &length);
    });
}

PyObject* PyNimboWrapper::GetAccessToken() {
    return ReadText(m_rwState, [this] { return _CheckInitStatus(); }, [this](char* buffer) {
        int length = 0;
        return m_pKernel->ReadAccessToken(buffer, NIMBO_TEXT_BUFFER_SIZE, &length);
    });
}

PyObject* PyNimboWrapper::GetMemberToken() {
    return ReadText(m_rwState, [this] { return _CheckInitStatus(); }, [this](char* buffer) {
        std::uint32_t capacity = NIMBO_TEXT_BUFFER_SIZE;
        return m_pKernel->Configure(NIMBOCFG_GET_MEMBER_TOKEN, buffer, &capacity);
    });
}

PyObject* PyNimboWrapper::GetRefreshToken() {
    return ReadText(m_rwState, [this] { return _CheckInitStatus(); }, [this](char* buffer) {
        std::uint32_t capacity = NIMBO_TEXT_BUFFER_SIZE;
        return m_pKernel->Configure(NIMBOCFG_GET_REFRESH_TOKEN, buffer, &capacity);
    });
}

NimboResult PyNimboWrapper::SetMemberToken(CHAR* memberToken) {
    return WriteToken(m_rwState, "PyNimboWrapper::SetMemberToken", NIMBO_W("SetMemberToken, reason = 0x%x"),
                      memberToken, [this] { return _CheckInitStatus(); },
                      [this](CHAR* token, std::uint32_t* length) {
                          return m_pKernel->Configure(NIMBOCFG_SET_MEMBER_TOKEN, token, length);
                      });
}

NimboResult PyNimboWrapper::SetRefreshToken(CHAR* refreshToken) {
    return WriteToken(m_rwState, "PyNimboWrapper::SetRefreshToken", NIMBO_W("SetRefreshToken, reason = 0x%x"),
                      refreshToken, [this] { return _CheckInitStatus(); },
                      [this](CHAR* token, std::uint32_t* length) {
                          return m_pKernel->Configure(NIMBOCFG_SET_REFRESH_TOKEN, token, length);
                      });
}

PyObject* PyNimboWrapper::GetUserInfo() {
    std::shared_ptr<_stNimboUserInfo> record;
    {
        GilReleaseScope gil;
        DumpMsgW(NIMBO_W("PyNimboWrapper::GetUserInfo started."));
        std::shared_lock<std::shared_mutex> state(m_rwState);
        if (_CheckInitStatus()) {
            std::shared_ptr<NimboListener> listener = m_spListener;
            const NimboResult started = ConvertReturnResult(m_pKernel->RequestUserInfo());
            if (started != NIMBO_RESULT_S_OK) {
                DumpMsgW(NIMBO_W("PyNimboWrapper::GetUserInfo sign in failed, reason: 0x%x"),
                         static_cast<unsigned>(started));
            } else {
                listener->WaitForAction(NIMBO_ACTION_GET_USERINFO_RESULT);
                {
                    CsGuard lock(listener->m_csLock);
                    record = listener->m_pUserInfo;
                }
                // Drops the listener's share; this method's keeps the record.
                listener->ResetAction(NIMBO_ACTION_GET_USERINFO_RESULT);
            }
        }
    }

    if (!record) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::GetUserInfo cannot get user information."));
        return PyDict_New();
    }

    struct Item {
        const char* key;
        const char* text;
        std::size_t width;
    };
    const Item items[] = {
        {"UserID", record->szUserID, sizeof(record->szUserID)},
        {"UserName", record->szUserName, sizeof(record->szUserName)},
        {"Email", record->szEmail, sizeof(record->szEmail)},
        {"SubsMgmtLink", record->szSubsMgmtLink, sizeof(record->szSubsMgmtLink)},
        {"ReferralProgramURL", record->szReferralProgramURL, sizeof(record->szReferralProgramURL)},
    };
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const Item& item : items) {
        // Bytes that are not valid UTF-8 become U+FFFD: the profile keeps
        // all five keys and every character that could be read.
        PyObject* value =
            PyUnicode_DecodeUTF8(item.text, static_cast<Py_ssize_t>(strnlen(item.text, item.width)), "replace");
        if (value == nullptr || PyDict_SetItemString(dict, item.key, value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return dict;
}

void PyNimboWrapper::SetInitExtendData(CHAR const* extendData) {
    // UTF-8 in, UTF-16 out; an invalid sequence becomes U+FFFD.
    WString text = platform::Utf8ToUtf16(extendData != nullptr ? extendData : "");
    std::unique_lock<std::shared_mutex> state(m_rwState, std::defer_lock);
    {
        // A concurrent Init may hold the state for a while.
        GilReleaseScope gil;
        state.lock();
    }
    m_wstrExtendData.swap(text);
}
