// Module loading and paths with the Win32 loader and the shell's path
// functions.
#include "platform/platform.h"

#include <cstring>

#include <shlwapi.h>

// shlwapi.h maps the generic names to their A or W forms; this file
// defines the platform functions of the same names.
#undef PathAppend
#undef PathRemoveFileSpec
#undef PathCombine

namespace platform {

HMODULE LoadModule(LPCWSTR path) {
    if (path == nullptr) return nullptr;
    return ::LoadLibraryW(path);
}

namespace {

bool IsSeparator(WCHAR unit) { return unit == L'\\' || unit == L'/'; }

// "X:\..." or "\\server\..." (and "\\?\..."): a path that names one file
// whatever the current folder and drive are.
bool IsFullyQualified(LPCWSTR path) {
    const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                       path[1] == L':' && IsSeparator(path[2]);
    return drive || (IsSeparator(path[0]) && IsSeparator(path[1]));
}

}  // namespace

HMODULE LoadModuleByFullPath(LPCWSTR path) {
    // The loader refuses a path that is not fully qualified with these
    // flags anyway; refusing it here keeps that independent of the system.
    if (path == nullptr || !IsFullyQualified(path)) return nullptr;
    return ::LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

void* FindExport(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    FARPROC proc = ::GetProcAddress(module, name);
    void* address = nullptr;
    static_assert(sizeof(proc) == sizeof(address), "code and data pointers differ in size");
    std::memcpy(&address, &proc, sizeof(address));
    return address;
}

void FreeModule(HMODULE module) {
    if (module != nullptr) ::FreeLibrary(module);
}

WCHAR PathSeparator() { return L'\\'; }

DWORD GetExecutablePath(WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return 0;
    // A path that does not fit is cut to size - 1 units and terminated, and
    // the result is then size, as on current Windows (older systems left
    // such a buffer without a terminator).
    const DWORD written = ::GetModuleFileNameW(nullptr, buffer, size);
    if (written >= size) buffer[size - 1] = L'\0';
    return written;
}

DWORD GetFullPath(LPCWSTR path, WCHAR* buffer, DWORD size) {
    if (path == nullptr || buffer == nullptr || size == 0) return 0;
    // GetFullPathNameW refuses the empty name; "." is the current folder.
    const DWORD result = ::GetFullPathNameW(path[0] != L'\0' ? path : L".", size, buffer, nullptr);
    if (result >= size) buffer[0] = L'\0';
    return result;
}

bool PathAppend(WCHAR* path, LPCWSTR more) {
    if (path == nullptr || more == nullptr) return false;
    // PathAppendW empties its buffer when the result does not fit; work on
    // a copy so that a failure leaves the caller's path as it was.
    WCHAR work[MAX_PATH];
    std::size_t length = 0;
    while (length < MAX_PATH && path[length] != L'\0') ++length;
    if (length >= MAX_PATH) return false;
    std::memcpy(work, path, (length + 1) * sizeof(WCHAR));
    if (!::PathAppendW(work, more)) return false;
    std::memcpy(path, work, sizeof(work));
    return true;
}

bool PathRemoveFileSpec(WCHAR* path) {
    if (path == nullptr) return false;
    return ::PathRemoveFileSpecW(path) != FALSE;
}

bool PathCombine(WCHAR* dest, LPCWSTR dir, LPCWSTR file) {
    if (dest == nullptr) return false;
    return ::PathCombineW(dest, dir, file) != nullptr;
}

}  // namespace platform
