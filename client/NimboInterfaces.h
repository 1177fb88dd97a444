// The COM-style interfaces of the account-service library NimboLib.dll, as
// far as the module calls them. Slot positions count from 0; slots 0 to 2
// are IUnknown's. Positions the module never calls hold placeholder slots so
// that every operation sits where the library puts it. No interface has a
// virtual destructor: objects are released through Release only.
#pragma once

#include <cstdint>

#include "platform/types.h"

// The action code with which the library labels each callback.
enum ENIMBOACTION_CODE : std::int32_t {
    NIMBO_ACTION_SIGNIN_RESULT = 1,
    NIMBO_ACTION_SIGNOUT_RESULT = 2,
    NIMBO_ACTION_GET_USERINFO_RESULT = 4,
    NIMBO_ACTION_NOTIFY = 6,
    NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT = 11,
    NIMBO_ACTION_SSO_SIGNIN_RESULT = 1001,
    NIMBO_ACTION_SSO_SIGNOUT_RESULT = 1002,
};

// Sub-codes of NIMBO_ACTION_NOTIFY, passed in the reason argument.
enum ENIMBONOTIFY_CODE : std::int32_t {
    NIMBO_NOTIFY_UNKNOWN_MESSAGE = 1,
    NIMBO_NOTIFY_MEMBER_TOKEN_SET = 5,
    NIMBO_NOTIFY_REFRESH_TOKEN_SET = 6,
    NIMBO_NOTIFY_MEMBER_TOKEN_CLEAR = 7,
    NIMBO_NOTIFY_REFRESH_TOKEN_CLEAR = 8,
};

// Item ids of INimboKernel::Configure.
enum ENIMBOCFG_ITEM : int {
    NIMBOCFG_SET_QUAY_FOLDER = 1,       // wide path, no size
    NIMBOCFG_SET_SSO_ENABLE = 6,        // 32-bit BOOL, no size
    NIMBOCFG_SET_EXTEND_DATA = 7,       // wide NUL-terminated text, no size
    NIMBOCFG_SET_MEMBER_TOKEN = 12,     // narrow text, length without terminator
    NIMBOCFG_SET_REFRESH_TOKEN = 13,    // narrow text, length without terminator
    NIMBOCFG_GET_MEMBER_TOKEN = 14,     // 1024-byte buffer, capacity 1024
    NIMBOCFG_GET_REFRESH_TOKEN = 15,    // 1024-byte buffer, capacity 1024
};

// Capacity of every text buffer read from the library.
constexpr int NIMBO_TEXT_BUFFER_SIZE = 1024;

// {B2882D3A-895D-4844-855B-FCF115F181B0}
inline constexpr GUID IID_INimboCallback = {
    0xB2882D3A, 0x895D, 0x4844, {0x85, 0x5B, 0xFC, 0xF1, 0x15, 0xF1, 0x81, 0xB0}};

// Implemented by the module; the library delivers every outcome through it.
struct INimboCallback : public IUnknown {
    // 3
    virtual HRESULT NIMBO_STDMETHODCALLTYPE NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason,
                                                          LONG_PTR data) = 0;
};

struct INimboProfile : public IUnknown {
    // 3: writes a NUL-terminated string within cbSize bytes.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE GetField(int field, char* buffer, std::uint32_t cbSize) = 0;
};

struct INimboLink : public IUnknown {
    // 3: field 1 is the title, field 2 the address.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE GetField(int field, char* buffer, std::uint32_t cbSize) = 0;
};

struct INimboLinkList : public IUnknown {
    // 3
    virtual HRESULT NIMBO_STDMETHODCALLTYPE GetItem(std::uint32_t index, INimboLink** ppLink) = 0;
    // 4
    virtual std::uint32_t NIMBO_STDMETHODCALLTYPE GetCount() = 0;
};

// Passed as the data of NIMBO_ACTION_GET_USERINFO_RESULT.
struct INimboUserInfo : public IUnknown {
    // 3
    virtual HRESULT NIMBO_STDMETHODCALLTYPE GetProfile(INimboProfile** ppProfile) = 0;
    // 4
    virtual HRESULT NIMBO_STDMETHODCALLTYPE GetLinks(INimboLinkList** ppLinks) = 0;
};

// The library's engine. Every status is a kernel return code.
struct INimboKernel : public IUnknown {
    // 3: keeps the callback for its outcomes.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Initialize(LPCSTR szProductSID, INimboCallback* pCallback) = 0;
    // 4: no callback arrives after it returns.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Uninitialize() = 0;
    // 5: sets or reads one item; pSize may be null.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Configure(int itemId, void* pData, std::uint32_t* pSize) = 0;
    // 6: never called.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Reserved6() = 0;
    // 7: NUL-terminated UTF-8 text in the buffer when the status is 0.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE ReadAccessToken(char* buffer, int capacity, int* pLength) = 0;
    // 8, 9: never called.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Reserved8() = 0;
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Reserved9() = 0;
    // 10: as ReadAccessToken.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE ReadSignInUrl(char* buffer, int capacity, int* pLength) = 0;
    // 11, 12: never called.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Reserved11() = 0;
    virtual HRESULT NIMBO_STDMETHODCALLTYPE Reserved12() = 0;
    // 13: status 0 means an outcome with action code 1 follows.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE StartSignIn(LPCSTR szAccessToken) = 0;
    // 14: status 0 means an outcome with action code 2 follows.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE StartSignOut() = 0;
    // 15: status 0 means an outcome with action code 4 follows.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE RequestUserInfo() = 0;
};

// The factory export "CreateNimbo2". The caller owns one reference to the
// kernel it makes; the kernel is usable when the status is not negative and
// the pointer is set.
extern "C" {
typedef std::int32_t(NIMBO_STDMETHODCALLTYPE* PFN_CREATENIMBO2)(INimboKernel** ppKernel);
}
constexpr const char* NIMBO_FACTORY_EXPORT = "CreateNimbo2";
constexpr const char* NIMBO_LIBRARY_FILE = "NimboLib.dll";
