// The registry reads and the debugger output.
#include "platform/platform.h"

namespace platform {

HKEY RegistryOpenLocalMachine(LPCWSTR subKey, RegistryView view) {
    // Bits32 forces the 32-bit registry tree. The other branch uses the process's default tree,
    // and its key can read values but not enumerate subkeys.
    const REGSAM access = view == RegistryView::Bits32 ? (KEY_READ | KEY_WOW64_32KEY) : KEY_QUERY_VALUE;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

// Sizes are in bytes. With null data, *size receives the length needed, so L"abc" stored with its
// terminator reports 8.
LONG RegistryQueryValue(HKEY key, LPCWSTR valueName, void* data, DWORD* size) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    return ::RegQueryValueExW(key, valueName, nullptr, nullptr, static_cast<BYTE*>(data), size);
}

void RegistryClose(HKEY key) {
    if (key != nullptr) ::RegCloseKey(key);
}

void DebugOutputA(const char* line) {
    if (line != nullptr) ::OutputDebugStringA(line);
}

void DebugOutputW(LPCWSTR line) {
    if (line != nullptr) ::OutputDebugStringW(line);
}

}  // namespace platform

// RegistryQueryValue returns Win32 codes untranslated, so the platform constants must equal them.
static_assert(platform::kRegistryOk == ERROR_SUCCESS, "registry result codes");
static_assert(platform::kRegistryNotFound == ERROR_FILE_NOT_FOUND, "registry result codes");
static_assert(platform::kRegistryMoreData == ERROR_MORE_DATA, "registry result codes");
