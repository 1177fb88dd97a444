// The Windows-style types as the POSIX backend defines them. Wide text is
// UTF-16 in a 16-bit type, never the 32-bit wchar_t of this platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Lets code written with Windows names build on POSIX with the same integer widths, result codes,
// GUID layout and COM call order. Integers come from fixed-width types because long may be 64 bits
// here, while handles and message parameters stay pointer-sized. Text literals get the u prefix,
// so they match the 16-bit WCHAR.
#define NIMBO_W_IMPL(s) u##s
#define NIMBO_STDMETHODCALLTYPE

typedef int BOOL;
typedef char CHAR;
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef const CHAR* LPCSTR;
typedef CHAR* LPSTR;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t UINT;
typedef std::int32_t HRESULT;
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;
typedef std::intptr_t LRESULT;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef void* HMODULE;
typedef void* HANDLE;
typedef void* HWND;
typedef void* HKEY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
// Only the sign decides: 0x80004005 turns negative as a 32-bit HRESULT and fails, while S_FALSE,
// being 1, still counts as success.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
typedef GUID IID;
typedef const GUID& REFIID;
typedef const GUID& REFGUID;

// Comparing raw bytes works because the fields fill 4 + 2 + 2 + 8 = 16 bytes with no padding
// between them.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// COM's root interface: three slots, no virtual destructor.
struct IUnknown {
    // Declaration order fixes the vtable slots, so these three must stay first and in this order
    // for binary callers.
    virtual HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG NIMBO_STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG NIMBO_STDMETHODCALLTYPE Release() = 0;
};

#define NIMBO_EXPORT extern "C" __attribute__((visibility("default")))
