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
