// Tokens and account information: the four readers, the two token
// writers, the user's profile and the extend data handed over at Init.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "client/WaitingCall.h"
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

// The readers' zero fill, by the C library's memset: for a buffer of 1024
// bytes its wide stores take less time than the string instruction that
// the compiler puts in place of a memset of known size, whose start-up
// costs more than the stores themselves. Read through a volatile pointer,
// so that the call stays a call.
void* (*volatile g_zeroFill)(void*, int, std::size_t) = std::memset;

}  // namespace

PyObject* PyNimboWrapper::_ReadText(HRESULT (*read)(INimboKernel* kernel, char* buffer)) {
    alignas(32) char buffer[NIMBO_TEXT_BUFFER_SIZE];
    g_zeroFill(buffer, 0, sizeof(buffer));
    NimboResult result = NIMBO_RESULT_E_NO_INIT;
    bool ready;
    {
        // The check and the kernel call with the interpreter lock released,
        // holding the call's own share of the session.
        GilReleaseScope gil(GilReleaseScope::kHeldByCaller);
        std::shared_ptr<NimboSession> session = _Session();
        ready = _CheckInitStatus(session.get());
        if (ready) result = ConvertReturnResult(read(session->m_pKernel.Get(), buffer));
    }
    if (!ready) Py_RETURN_NONE;
    return ReaderResult(result, buffer);
}

NimboResult PyNimboWrapper::_WriteToken(const char* qualifiedName, const WCHAR* reasonFormat, CHAR* token,
                                        HRESULT (*write)(INimboKernel* kernel, CHAR* token, std::uint32_t* length)) {
    GilReleaseScope gil;
    std::shared_ptr<NimboSession> session = _Session();
    NIMBO_TRACE_ENTRY(qualifiedName);
    if (!_CheckInitStatus(session.get())) return NIMBO_RESULT_E_NO_INIT;
    std::uint32_t length = token != nullptr ? static_cast<std::uint32_t>(std::strlen(token)) : 0;
    const NimboResult result = ConvertReturnResult(write(session->m_pKernel.Get(), token, &length));
    DumpMsgW(reasonFormat, static_cast<unsigned>(result));
    return result;
}

PyObject* PyNimboWrapper::GetSignInUrl() {
    return _ReadText([](INimboKernel* kernel, char* buffer) {
        int length = 0;
        return kernel->ReadSignInUrl(buffer, NIMBO_TEXT_BUFFER_SIZE, &length);
    });
}

PyObject* PyNimboWrapper::GetAccessToken() {
    return _ReadText([](INimboKernel* kernel, char* buffer) {
        int length = 0;
        return kernel->ReadAccessToken(buffer, NIMBO_TEXT_BUFFER_SIZE, &length);
    });
}

PyObject* PyNimboWrapper::GetMemberToken() {
    return _ReadText([](INimboKernel* kernel, char* buffer) {
        std::uint32_t capacity = NIMBO_TEXT_BUFFER_SIZE;
        return kernel->Configure(NIMBOCFG_GET_MEMBER_TOKEN, buffer, &capacity);
    });
}

PyObject* PyNimboWrapper::GetRefreshToken() {
    return _ReadText([](INimboKernel* kernel, char* buffer) {
        std::uint32_t capacity = NIMBO_TEXT_BUFFER_SIZE;
        return kernel->Configure(NIMBOCFG_GET_REFRESH_TOKEN, buffer, &capacity);
    });
}

NimboResult PyNimboWrapper::SetMemberToken(CHAR* memberToken) {
    return _WriteToken("PyNimboWrapper::SetMemberToken", NIMBO_W("SetMemberToken, reason = 0x%x"), memberToken,
                       [](INimboKernel* kernel, CHAR* token, std::uint32_t* length) {
                           return kernel->Configure(NIMBOCFG_SET_MEMBER_TOKEN, token, length);
                       });
}

NimboResult PyNimboWrapper::SetRefreshToken(CHAR* refreshToken) {
    return _WriteToken("PyNimboWrapper::SetRefreshToken", NIMBO_W("SetRefreshToken, reason = 0x%x"), refreshToken,
                       [](INimboKernel* kernel, CHAR* token, std::uint32_t* length) {
                           return kernel->Configure(NIMBOCFG_SET_REFRESH_TOKEN, token, length);
                       });
}

PyObject* PyNimboWrapper::GetUserInfo() {
    std::shared_ptr<_stNimboUserInfo> record;
    {
        GilReleaseScope gil;
        DumpMsgW(NIMBO_W("PyNimboWrapper::GetUserInfo started."));
        std::shared_ptr<NimboSession> session = _Session();
        if (_CheckInitStatus(session.get())) {
            RunWaitingCall(gil, *session, NIMBO_ACTION_GET_USERINFO_RESULT, "PyNimboWrapper::GetUserInfo",
                           NIMBO_W("PyNimboWrapper::GetUserInfo sign in failed, reason: 0x%x"),
                           [](INimboKernel* kernel) { return kernel->RequestUserInfo(); }, &record);
        }
    }
    // A signal handler raised while the call waited: its exception goes up.
    if (PyErr_Occurred()) return nullptr;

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
    // UTF-8 in, UTF-16 out; an invalid sequence becomes U+FFFD. Only the
    // text is stored (a leaf lock, never held across anything); Init hands
    // it to the kernel.
    WString text = platform::Utf8ToUtf16(extendData != nullptr ? extendData : "");
    {
        std::lock_guard<SpinLock> lock(m_mutexSession);
        m_wstrExtendData.swap(text);
    }
}
